// The worker's call path into Python: one attempt of a job's callable (and
// of the awaitable it may return), and the capture and report of its
// failure.
#include "python/callback.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/forced_unwind.h"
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

// Seconds left until the execution's deadline, or None.
PyRef seconds_left(const Attempt& attempt) {
  if (!attempt.deadline || attempt.clock == nullptr) return PyRef::borrow(Py_None);
  const Instant now = attempt.clock->monotonic_now();
  if (now >= *attempt.deadline) return PyRef::steal(PyFloat_FromDouble(0.0));
  const Duration left = saturating_sub(*attempt.deadline, now);
  return PyRef::steal(
      PyFloat_FromDouble(static_cast<double>(left.secs) +
                         static_cast<double>(left.nanos) / kNanosPerSecond));
}

bool is_awaitable(PyObject* value) {
  return value != Py_None &&
         PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                "__await__");
}

// Whether the pending exception is brisklet._aio.TimedOut, which is then
// cleared; any other is left pending.
bool awaitable_stopped_at_deadline() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef name = PyRef::steal(PyUnicode_FromString("brisklet._aio"));
  PyRef aio = name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef();
  PyRef timed_out =
      aio ? PyRef::steal(PyObject_GetAttrString(aio.get(), "TimedOut")) : PyRef();
  PyErr_Clear();
  const bool stopped = timed_out && type != nullptr &&
                       PyErr_GivenExceptionMatches(type, timed_out.get());
  if (stopped) {
    PyRef dropped[] = {PyRef::steal(type), PyRef::steal(value),
                       PyRef::steal(traceback)};
    return true;
  }
  PyErr_Restore(type, value, traceback);
  return false;
}

// The cluster side of the execution the calling worker runs: whether it has
// claimed its tick, and the running lease it holds. A worker runs one
// execution at a time; trivially destructible, so safe on threads that
// outlive static destruction.
struct ClusterExecution {
  const PyCallback* callback = nullptr;
  bool claimed = false;
  PyObject* lease = nullptr;  // strong
};
thread_local ClusterExecution cluster_execution;

// Admission with the interpreter lock held: claim the tick (once per
// execution), then take one of the job's max_instances running leases. A
// failing store call is a failed attempt (reported like a job's failure),
// retried as configured.
Admission admit_with_lock(const PyCallback& callback, const Attempt& attempt,
                          PyObject* coordinator) {
  ClusterExecution& execution = cluster_execution;
  const std::string& key = *callback.key();
  const auto failed = [&] {
    return Admission{Admission::Kind::kFailed, capture_failure(callback, attempt)};
  };
  if (attempt.tick && !execution.claimed) {
    PyRef won = PyRef::steal(PyObject_CallMethod(
        coordinator, "claim", "s#L", key.data(), static_cast<Py_ssize_t>(key.size()),
        static_cast<long long>(*attempt.tick)));
    if (!won) return failed();
    const int truth = PyObject_IsTrue(won.get());
    if (truth < 0) return failed();
    if (truth == 0) return Admission{Admission::Kind::kClaimedElsewhere, {}};
    execution.claimed = true;
  }
  PyRef lease = PyRef::steal(
      PyObject_CallMethod(coordinator, "acquire", "s#I", key.data(),
                          static_cast<Py_ssize_t>(key.size()), attempt.max_instances));
  if (!lease) return failed();
  if (lease.get() == Py_None) return Admission{Admission::Kind::kCoalesced, {}};
  execution.lease = lease.release();
  return Admission::run();
}

// One attempt, with the interpreter lock held.
AttemptResult attempt_call(const PyCallback& callback, const Attempt& attempt) {
  PyRef value = PyRef::steal(PyObject_CallNoArgs(callback.callable()));
  if (!value) return AttemptResult::failed(capture_failure(callback, attempt));
  if (!is_awaitable(value.get())) return AttemptResult::success();  // not looked at

  // An awaitable is awaited to completion, on the event loop captured when
  // the job was registered, else the one captured when the background loop
  // started, else this worker's own; its outcome is the attempt's.
  PythonLoopHooks* hooks = current_loop_hooks();
  PyObject* loop = callback.loop();
  if (loop == nullptr && hooks != nullptr) loop = hooks->app_loop();
  PyObject* token =
      hooks != nullptr && hooks->jobs() != nullptr ? hooks->jobs() : Py_None;
  PyRef timeout = seconds_left(attempt);
  if (!timeout) return AttemptResult::failed(capture_failure(callback, attempt));
  PyRef args = PyRef::steal(Py_BuildValue(
      "(OOOO)", value.get(), loop != nullptr ? loop : Py_None, timeout.get(), token));
  if (!args) return AttemptResult::failed(capture_failure(callback, attempt));
  value.reset();
  PyRef done = call_helper("_aio", "run", args.get());
  if (done) return AttemptResult::success();
  if (awaitable_stopped_at_deadline()) return AttemptResult::stopped_at_deadline();
  return AttemptResult::failed(capture_failure(callback, attempt));
}

// Runs `body` on this worker holding the interpreter lock; `when_exiting`
// once the interpreter no longer lets jobs in.
template <typename Result, typename Body>
Result with_interpreter(Result when_exiting, Body&& body) {
  WorkerGil gil;
  if (!gil.acquire()) return when_exiting;
  try {
    Result result = body();
    gil.release();
    return result;
  } catch (const ForcedUnwind&) {
    // The interpreter ended this thread while the body waited for the lock:
    // the lock is not ours to give back.
    throw;
  } catch (...) {
    PyErr_Clear();
    gil.release();
    throw;
  }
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

Admission PyCallback::admit(const Attempt& attempt) {
  if (!key_) return Admission::run();
  PythonLoopHooks* hooks = current_loop_hooks();
  PyObject* coordinator = hooks != nullptr ? hooks->coordinator() : nullptr;
  if (coordinator == nullptr) return Admission::run();
  ClusterExecution& execution = cluster_execution;
  if (attempt.number == 1 || execution.callback != this) {
    execution = ClusterExecution{this, false, nullptr};
  }
  return with_interpreter(
      Admission{Admission::Kind::kFailed, kInterpreterExitingMessage}, [&] {
        drain_deferred_releases();
        return admit_with_lock(*this, attempt, coordinator);
      });
}

void PyCallback::finish(const Attempt& attempt) {
  (void)attempt;
  ClusterExecution& execution = cluster_execution;
  PyObject* lease = std::exchange(execution.lease, nullptr);
  execution = ClusterExecution{};
  if (lease == nullptr) return;
  PythonLoopHooks* hooks = current_loop_hooks();
  PyObject* coordinator = hooks != nullptr ? hooks->coordinator() : nullptr;
  WorkerGil gil;
  // Without the interpreter (exiting) the lease simply expires.
  if (coordinator == nullptr || !gil.acquire()) return defer_release(lease);
  PyRef owned = PyRef::steal(lease);
  PyRef released =
      PyRef::steal(PyObject_CallMethod(coordinator, "release", "O", lease));
  // A store that cannot be reached now lets the lease expire instead.
  PyErr_Clear();
  owned.reset();
  released.reset();
  gil.release();
}

AttemptResult PyCallback::call_once(const Attempt& attempt) {
  return with_interpreter(AttemptResult::failed(kInterpreterExitingMessage), [&] {
    drain_deferred_releases();
    drain_deferred_reports();
    return attempt_call(*this, attempt);
  });
}

}  // namespace brisklet
