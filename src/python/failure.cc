// Capturing a job's failure: the text kept as its last_error and the report
// through logging, with its traceback.
#include "python/failure.h"

#include <optional>
#include <string>
#include <utility>

#include "python/interpreter.h"
#include "python/text.h"
#include "python/worker_thread.h"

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
bool report_failure(std::string_view name, const Attempt& attempt, PyObject* value) {
  PyRef args = PyRef::steal(Py_BuildValue(
      "(s#s#IIOO)", attempt.job_id.data(),
      static_cast<Py_ssize_t>(attempt.job_id.size()), name.data(),
      static_cast<Py_ssize_t>(name.size()), attempt.number, attempt.of,
      value, attempt.number < attempt.of ? Py_True : Py_False));
  PyRef done = args ? call_helper("_report", "attempt_failed", args.get()) : PyRef();
  PyErr_Clear();
  return static_cast<bool>(done);
}

}  // namespace

std::string capture_failure(PyObject* callable, std::string_view name,
                            const Attempt& attempt) {
  PyRef exception = take_exception();
  if (!exception) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    exception = take_exception();
    if (!exception) return "SystemError: <exception str() failed>";
  }
  // The traceback travels with the exception from here on (exc_info).
  PyObject* value = exception.get();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));

  // The text is fixed before anything is reported.
  std::string text = failure_type_name(type) + ": " + failure_message(value);
  // Interrupted because the interpreter exits: not the job's failure, and
  // logging may be half gone.
  if (interrupted_by_exit(type)) return text;
  if (!report_failure(name, attempt, value)) {
    // Only without brisklet._report: standard error still gets the
    // traceback, and the process's fate is never the job's (not even for
    // SystemExit or KeyboardInterrupt).
    raise_exception(std::move(exception));
    PyErr_WriteUnraisable(callable);
  }
  return text;
}

}  // namespace brisklet
