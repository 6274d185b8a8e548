// The worker's call path into Python: one attempt of a job's callable, and
// the capture and report of its failure. An awaitable it returns goes to
// handoff.cc; cluster admission is in cluster_admission.cc.
#include "python/callback.h"

#include <optional>
#include <string>
#include <utility>

#include "executor/fork.h"
#include "python/handoff.h"
#include "python/interpreter.h"
#include "python/py_ref.h"
#include "python/text.h"
#include "python/worker_runtime.h"

namespace brisklet {
namespace {

std::string text_or(PyObject* str, const char* fallback) {
  std::optional<std::string> text = utf8_replacing(str);
  return text ? *std::move(text) : std::string(fallback);
}

// "<qualname>": the name of an exception type without its module.
std::string failure_type_name(PyObject* type) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  if (name && (PyType_GetFlags(Py_TYPE(name.get())) & Py_TPFLAGS_UNICODE_SUBCLASS)) {
    PyRef shown = PyRef::steal(PyObject_Str(name.get()));
    if (shown) return text_or(shown.get(), "<unknown>");
  }
  // Only a metaclass overriding __qualname__ gets here; the worker keeps
  // going with a placeholder name.
  PyErr_Clear();
  return "<unknown>";
}

// str(value), cut to kMaxFailureTextChars: a job whose exception carries
// megabytes of text must not keep them in last_error, where every
// list_jobs() would copy them.
std::string failure_message(PyObject* value) {
  PyRef message = PyRef::steal(PyObject_Str(value));
  if (!message) {
    PyErr_Clear();  // lost on purpose: only the job's own exception is shown
    return "<exception str() failed>";
  }
  const Py_ssize_t length = PyUnicode_GetLength(message.get());
  if (length > kMaxFailureTextChars) {
    PyRef cut =
        PyRef::steal(PyUnicode_Substring(message.get(), 0, kMaxFailureTextChars));
    if (cut) {
      return text_or(cut.get(), "<exception str() failed>") +
             "... [cut: " + std::to_string(length) + " characters in all]";
    }
    PyErr_Clear();
  }
  return text_or(message.get(), "<exception str() failed>");
}

// Logs the failure through brisklet._report (logger "brisklet.job"), which
// contains whatever the logging configuration does. False, with no exception
// pending, when that module cannot be reached (a broken install).
bool report_failure(const PyCallback& callback, const Attempt& attempt,
                    PyObject* value) {
  PyRef args = PyRef::steal(Py_BuildValue(
      "(s#s#IIOO)", attempt.job_id.data(),
      static_cast<Py_ssize_t>(attempt.job_id.size()), callback.name().data(),
      static_cast<Py_ssize_t>(callback.name().size()), attempt.number, attempt.of,
      value, attempt.number < attempt.of ? Py_True : Py_False));
  PyRef done = args ? call_helper("_report", "attempt_failed", args.get()) : PyRef();
  PyErr_Clear();
  return static_cast<bool>(done);
}

}  // namespace

std::string capture_failure(const PyCallback& callback, const Attempt& attempt) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &traceback);
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  if (value == nullptr) return failure_type_name(type) + ": <exception str() failed>";
  // The traceback travels with the exception from here on (exc_info).
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);

  // The text is fixed before anything is reported.
  std::string text = failure_type_name(reinterpret_cast<PyObject*>(Py_TYPE(value))) +
                     ": " + failure_message(value);
  // Interrupted because the interpreter exits: not the job's failure, and
  // logging may be half gone.
  if (interrupted_by_exit(type)) return text;
  if (!report_failure(callback, attempt, value)) {
    // Only without brisklet._report: standard error still gets the
    // traceback, and the process's fate is never the job's (not even for
    // SystemExit or KeyboardInterrupt).
    PyErr_Restore(owned_type.release(), owned_value.release(),
                  owned_traceback.release());
    PyErr_WriteUnraisable(callback.callable());
  }
  return text;
}

bool is_coroutine_function(PyObject* callable) noexcept {
  constexpr long kCoroutineFlag = 0x80;  // CO_COROUTINE
  PyRef code = PyRef::steal(PyObject_GetAttrString(callable, "__code__"));
  PyRef flags = code ? PyRef::steal(PyObject_GetAttrString(code.get(), "co_flags"))
                     : PyRef();
  const long value = flags ? PyLong_AsLong(flags.get()) : 0;
  PyErr_Clear();
  return value != -1 && (value & kCoroutineFlag) != 0;
}

bool is_awaitable(PyObject* value) {
  return value != Py_None &&
         PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                "__await__");
}

AttemptResult PyCallback::call_once(const Attempt& attempt) {
  // The worker's batch holds the interpreter lock, unless the interpreter is
  // exiting and no longer lets jobs in.
  if (!worker_holds_interpreter()) {
    return AttemptResult::failed(kInterpreterExitingMessage);
  }
  // The coroutines queued so far must not wait for a call that may block.
  if (!coroutine_function_ && handoffs_pending()) {
    if (PythonLoopHooks* hooks = current_loop_hooks()) flush_handoffs(*hooks);
  }
  PyRef value = PyRef::steal(call());
  if (!value) return AttemptResult::failed(capture_failure(*this, attempt));
  if (!is_awaitable(value.get())) return AttemptResult::success();  // not looked at
  // Awaited on its event loop, which books the execution when it ends.
  return hand_off(*this, attempt, std::move(value));
}

PyObject* PyCallback::call_with_arguments() const {
  if (args_ != nullptr) return PyObject_Call(callable_, args_, kwargs_);
  PyRef none = PyRef::steal(PyTuple_New(0));
  return none ? PyObject_Call(callable_, none.get(), kwargs_) : nullptr;
}

bool PyCallback::loop_left_in_parent() const noexcept {
  return loop_ != nullptr && loop_generation_ != fork_generation();
}

}  // namespace brisklet
