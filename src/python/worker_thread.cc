#include "python/worker_thread.h"

#include <utility>

#include "common/mutex.h"
#include "python/lifetime.h"
#include "python/text.h"
#include "registry/job.h"

namespace brisklet {
namespace {

// The worker's own thread state while the worker lives, and the gilstate
// token that created it. Saved (lock not held) between batches.
thread_local PyThreadState* worker_state = nullptr;
thread_local PyGILState_STATE worker_token{};
// The interpreter lock of the worker's open batch, while it holds it.
thread_local WorkerGil batch_gil;
thread_local bool batch_holds_lock = false;

// Calls a helper whose failure would only be a bug of ours: the failure is
// reported as unraisable and dropped.
void call_quietly(const char* module, const char* function, PyObject* args) {
  PyRef result = call_helper(module, function, args);
  if (!result) PyErr_WriteUnraisable(nullptr);
}

// Timeouts booked without the interpreter lock, waiting for it to be
// reported. Leaked: the loop thread may still push during process exit.
DeferredQueue<TimeoutBooking>& reports() {
  static auto* const q = new DeferredQueue<TimeoutBooking>();
  return *q;
}

class TimeoutReporter final : public ExecutorHooks {
 public:
  void on_timed_out(const std::vector<TimeoutBooking>& booked) override {
    queue_timeout_reports(booked);
  }
};

}  // namespace

PyRef call_helper(const char* module, const char* function, PyObject* args) {
  PyRef name = PyRef::steal(PyUnicode_FromFormat("brisklet.%s", module));
  if (!name) return {};
  PyRef imported = PyRef::steal(PyImport_Import(name.get()));
  if (!imported) return {};
  PyRef callable = PyRef::steal(PyObject_GetAttrString(imported.get(), function));
  if (!callable) return {};
  return PyRef::steal(PyObject_Call(callable.get(), args, nullptr));
}

bool prepare_worker_imports() {
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  return no_args && call_helper("_report", "prepare", no_args.get());
}

void begin_worker_thread(std::string_view name) {
  mark_worker_thread();
  if (interpreter_exiting()) return;
  // One thread state for the worker's life makes each batch's lock
  // acquisition a plain restore instead of creating and deleting a state.
  worker_token = PyGILState_Ensure();
  drain_deferred_releases();
  // The thread's name in Python too, so that log records show it.
  if (PyRef args = PyRef::steal(
          Py_BuildValue("(s#)", name.data(), static_cast<Py_ssize_t>(name.size())))) {
    call_quietly("_report", "worker_started", args.get());
  } else {
    PyErr_Clear();
  }
  worker_state = PyEval_SaveThread();
}

void end_worker_thread() {
  PyThreadState* state = std::exchange(worker_state, nullptr);
  // During finalisation the interpreter clears leftover thread states
  // itself; taking the lock now would only get this thread ended.
  if (state == nullptr || interpreter_exiting()) return;
  PyEval_RestoreThread(state);
  drain_deferred_releases();
  drain_deferred_reports();
  if (PyRef no_args = PyRef::steal(PyTuple_New(0))) {
    call_quietly("_report", "worker_exiting", no_args.get());
  }
  PyErr_Clear();
  PyGILState_Release(worker_token);
}

void hold_interpreter_for_batch() {
  if (batch_holds_lock) return;
  if (!batch_gil.acquire()) return;  // exiting: the calls answer for it
  batch_holds_lock = true;
  drain_deferred_releases();
  drain_deferred_reports();
}

void release_batch_interpreter() {
  if (!batch_holds_lock) return;
  batch_holds_lock = false;
  batch_gil.release();
}

bool worker_holds_interpreter() noexcept { return batch_holds_lock; }

void queue_timeout_reports(const std::vector<TimeoutBooking>& booked) {
  reports().push(booked.begin(), booked.end());
}

ExecutorHooks& timeout_reporter() {
  static TimeoutReporter* const reporter = new TimeoutReporter();  // never destroyed
  return *reporter;
}

void drain_deferred_reports() noexcept {
  std::vector<TimeoutBooking> batch = reports().take();
  if (batch.empty()) return;
  // The caller's pending exception, if any, is not the reports' business.
  SavedError saved;
  for (const TimeoutBooking& b : batch) {
    const double seconds = static_cast<double>(b.timeout.secs) +
                           static_cast<double>(b.timeout.nanos) / kNanosPerSecond;
    PyRef args = PyRef::steal(Py_BuildValue(
        "(s#s#dN)", b.job_id.data(), static_cast<Py_ssize_t>(b.job_id.size()),
        b.job_name.data(), static_cast<Py_ssize_t>(b.job_name.size()), seconds,
        new_str(format_duration(b.timeout)).release()));
    if (!args) {
      PyErr_Clear();
      continue;
    }
    call_quietly("_report", "timed_out", args.get());
  }
}

void lock_deferred_reports_for_fork() { reports().lock_for_fork(); }

void unlock_deferred_reports_after_fork() { reports().unlock_after_fork(); }

void reset_deferred_reports_in_forked_child() {
  // Timeouts of the parent's loops are the parent's to report.
  reports().reset_in_forked_child(true);
}

bool WorkerGil::acquire() {
  if (interpreter_exiting()) return false;
  if (worker_state != nullptr) {
    PyEval_RestoreThread(worker_state);
    own_state_ = false;
  } else {
    state_ = PyGILState_Ensure();
    own_state_ = true;
  }
  // The gate may have closed while this thread waited for the lock.
  if (!enter_job_call()) {
    give_back();
    return false;
  }
  return true;
}

void WorkerGil::release() {
  leave_job_call();
  give_back();
}

void WorkerGil::give_back() {
  if (own_state_) {
    PyGILState_Release(state_);
  } else {
    worker_state = PyEval_SaveThread();
  }
}

}  // namespace brisklet
