/*
 * Creates brisklet._InterpreterExit and adds it to the module. On the first successful call it
 * registers an atexit callback that closes the lifetime gate with that exception.
 * interrupted_by_exit lets callers tell that interruption apart from a job's own failure.
 */
#include "python/interpreter.h"

#include "python/lifetime.h"
#include "python/py_ref.h"

namespace brisklet {
namespace {

// The exception that interrupts jobs still running at exit (a BaseException
// subclass); made once, at registration, and never released.
PyObject* interruption = nullptr;

// atexit runs this as the interpreter begins to exit. close_gate may wait out both grace periods
// for running jobs before this returns None.
PyObject* on_exit(PyObject*, PyObject*) {
  close_gate(interruption);
  Py_IncRef(Py_None);
  return Py_None;
}

PyMethodDef on_exit_def = {"_brisklet_interpreter_exiting", on_exit, METH_NOARGS,
                           nullptr};

}  // namespace

bool interrupted_by_exit(PyObject* type) noexcept {
  return interruption != nullptr && type != nullptr &&
         PyErr_GivenExceptionMatches(type, interruption);
}

bool register_exit_gate(PyObject* module) {
  static bool registered = false;  // guarded by the interpreter lock
  // Made only while still null, so each later module initialisation reuses the same exception
  // type.
  if (interruption == nullptr) {
    interruption = PyErr_NewExceptionWithDoc(
        "brisklet._InterpreterExit",
        "Raised in a job still running a second after the interpreter began to\n"
        "exit, so that it leaves before the interpreter is finalised. Derived from\n"
        "BaseException: `except Exception` does not catch it.",
        PyExc_BaseException, nullptr);
    if (interruption == nullptr) return false;
  }
  // PyModule_AddObject steals this reference only on success, so the extra reference is given back
  // on failure; the global keeps its own either way.
  Py_IncRef(interruption);
  if (PyModule_AddObject(module, "_InterpreterExit", interruption) != 0) {
    Py_DecRef(interruption);
    return false;
  }
  // Later calls only add the exception to the new module; the atexit callback is registered at
  // most once per process.
  if (registered) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef callback = PyRef::steal(PyCFunction_New(&on_exit_def, nullptr));
  if (!callback) return false;
  PyRef result =
      PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  if (!result) return false;
  registered = true;
  return true;
}

}  // namespace brisklet
