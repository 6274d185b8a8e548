// Module initialisation (multi-phase): the exec step adds the two classes,
// each created once per process and reused by later executions (a reload,
// a second import after the module was removed from sys.modules).
#include <Python.h>

#include "executor/runtime.h"
#include "platform/fork.h"
#include "python/binding.h"
#include "python/claim_feed.h"
#include "python/decorator.h"
#include "python/handoff.h"
#include "python/interpreter.h"
#include "python/listeners.h"
#include "python/py_ref.h"
#include "python/scheduler.h"
#include "python/lifetime.h"
#include "python/loop_hooks.h"
#include "python/worker_thread.h"

namespace brisklet {
namespace {

// Appends `name` to the module's __all__ (created on first use), then sets
// the attribute. A name already listed is not listed twice, so executing the
// module again (importlib.reload) leaves __all__ as it was.
int add_class(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return -1;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  const int listed = PySequence_Contains(all.get(), text.get());
  if (listed < 0) return -1;
  if (listed == 0 && PyList_Append(all.get(), text.get()) != 0) return -1;
  return PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type));
}

// Around fork(), the Python layer's own queues are held like the
// schedulers' mutexes (see SchedulerRuntime) and start fresh in the child.
void prepare_fork() {
  lock_deferred_releases_for_fork();
  lock_deferred_reports_for_fork();
}

void after_fork_in_parent() {
  unlock_deferred_reports_after_fork();
  unlock_deferred_releases_after_fork();
}

void after_fork_in_child() {
  reset_deferred_reports_in_forked_child();
  reset_deferred_releases_in_forked_child();
  reset_interpreter_gate_in_forked_child();
}

// os.register_at_fork(after_in_child=...): in the child, with the
// interpreter lock, what the parent's running loops kept alive is let go.
PyObject* release_forked_loops(PyObject*, PyObject*) {
  for (const auto& hooks : SchedulerRuntime::take_hooks_orphaned_by_fork()) {
    static_cast<PythonLoopHooks&>(*hooks).context().release_in_forked_child();
  }
  drain_deferred_releases();
  Py_IncRef(Py_None);
  return Py_None;
}

PyMethodDef release_forked_loops_def = {"_brisklet_after_fork_in_child",
                                        release_forked_loops, METH_NOARGS, nullptr};

// Once per process. False with an exception set.
bool register_fork_handlers() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return true;
  PyRef os = PyRef::steal(PyImport_ImportModule("os"));
  PyRef callback = PyRef::steal(PyCFunction_New(&release_forked_loops_def, nullptr));
  PyRef register_at_fork =
      os ? PyRef::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : PyRef();
  if (!callback || !register_at_fork) return false;
  PyRef args = PyRef::steal(PyTuple_New(0));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{sO}", "after_in_child", callback.get()));
  if (!args || !kwargs) return false;
  PyRef done =
      PyRef::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  if (!done) return false;
  if (!on_fork(prepare_fork, after_fork_in_parent, after_fork_in_child)) {
    PyErr_NoMemory();
    return false;
  }
  registered = true;
  return true;
}

int module_exec(PyObject* module) {
  // One set of types and scheduler state serves the whole process, so a
  // subinterpreter would share them with the main interpreter (and run its
  // jobs there). Until the module keeps per-interpreter state, refuse.
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
    PyErr_SetString(PyExc_ImportError,
                    "brisklet cannot be imported in a subinterpreter: it keeps "
                    "process-wide state; import it in the main interpreter only");
    return -1;
  }
  drain_deferred_releases();
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError,
                    "brisklet: module initialisation needs a module object");
    return -1;
  }
  // Workers must stop calling into Python once the interpreter exits.
  if (!register_exit_gate(module)) return -1;
  // What threads without the interpreter lock leave for its next holder.
  add_deferred_work(drain_deferred_releases);
  add_deferred_work(drain_deferred_reports);
  // threading takes the thread that first imports it for the main thread,
  // and waits at exit for that thread to end. Imported here (on the thread
  // importing brisklet, the main one in practice), it is never first imported
  // by a worker that a job or a log record touches it from.
  if (!PyRef::steal(PyImport_ImportModule("threading"))) return -1;
  if (!register_fork_handlers()) return -1;
  if (PyModule_AddFunctions(module, kHandoffMethods) != 0) return -1;
  if (PyModule_AddFunctions(module, kListenerMethods) != 0) return -1;
  if (PyModule_AddFunctions(module, kClaimFeedMethods) != 0) return -1;
  if (add_class(module, "JobDecorator", decorator_type()) != 0) return -1;
  if (add_class(module, "Scheduler", scheduler_type()) != 0) return -1;
  return PyModule_AddStringConstant(module, "__version__", BRISKLET_VERSION);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "brisklet", "",      0,       nullptr,
    module_slots,          nullptr,    nullptr, nullptr,
};

}  // namespace
}  // namespace brisklet

PyMODINIT_FUNC PyInit_brisklet(void) { return PyModuleDef_Init(&brisklet::module_def); }
