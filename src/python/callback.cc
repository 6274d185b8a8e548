// The worker's call path into Python: one attempt of a job's callable and
// the capture of its failure.
#include "python/callback.h"

#include <optional>
#include <string>

#include "platform/forced_unwind.h"
#include "python/py_ref.h"
#include "python/text.h"
#include "python/worker_runtime.h"

namespace brisklet {
namespace {

std::string text_or(PyObject* str, const char* fallback) {
  std::optional<std::string> text = utf8_replacing(str);
  return text ? *std::move(text) : std::string(fallback);
}

// "<qualname>": the name of the value's type without its module.
std::string failure_type_name(PyObject* type, PyObject* value) {
  PyObject* of = value != nullptr ? reinterpret_cast<PyObject*>(Py_TYPE(value)) : type;
  PyRef name = PyRef::steal(PyObject_GetAttrString(of, "__qualname__"));
  if (name && (PyType_GetFlags(Py_TYPE(name.get())) & Py_TPFLAGS_UNICODE_SUBCLASS)) {
    PyRef shown = PyRef::steal(PyObject_Str(name.get()));
    if (shown) return text_or(shown.get(), "<unknown>");
  }
  // Only a metaclass overriding __qualname__ gets here; the worker keeps
  // going with a placeholder name.
  PyErr_Clear();
  return "<unknown>";
}

// Prints a SystemExit's traceback without letting the interpreter act on it:
// PyErr_PrintEx would exit the whole process from this worker thread.
void print_without_exiting(PyObject* type, PyObject* value, PyObject* traceback) {
  PyObject* hook = PySys_GetObject("excepthook");  // borrowed
  if (hook != nullptr) {
    PyRef ignored = PyRef::steal(PyObject_CallFunctionObjArgs(
        hook, type, value != nullptr ? value : Py_None,
        traceback != nullptr ? traceback : Py_None, nullptr));
  }
  PyErr_Clear();  // a failing hook is not the job's failure
  Py_DecRef(type);
  if (value != nullptr) Py_DecRef(value);
  if (traceback != nullptr) Py_DecRef(traceback);
}

}  // namespace

std::string capture_failure() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &traceback);
  }
  PyErr_NormalizeException(&type, &value, &traceback);

  // The text is fixed before anything is printed.
  std::string text = failure_type_name(type, value);
  PyRef message = PyRef::steal(PyObject_Str(value != nullptr ? value : Py_None));
  if (message) {
    text += ": " + text_or(message.get(), "<exception str() failed>");
  } else {
    PyErr_Clear();  // lost on purpose: only the job's own exception is shown
    text += ": <exception str() failed>";
  }
  message.reset();

  if (PyErr_GivenExceptionMatches(type, PyExc_SystemExit)) {
    print_without_exiting(type, value, traceback);
  } else {
    PyErr_Restore(type, value, traceback);
    PyErr_PrintEx(0);
  }
  return text;
}

std::optional<std::string> PyCallback::call_once() {
  WorkerGil gil;
  if (!gil.acquire()) return std::string(kInterpreterExitingMessage);
  std::optional<std::string> failure;
  try {
    drain_deferred_releases();
    PyRef result = PyRef::steal(PyObject_CallNoArgs(callable_));
    if (!result) failure = capture_failure();  // the value itself is not looked at
  } catch (const ForcedUnwind&) {
    // The interpreter ended this thread while the call waited for the lock:
    // the lock is not ours to give back.
    throw;
  } catch (...) {
    gil.release();
    throw;
  }
  gil.release();
  return failure;
}

}  // namespace brisklet
