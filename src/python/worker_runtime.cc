#include "python/worker_runtime.h"

#include <utility>

#include "common/mutex.h"
#include "python/handoff.h"
#include "python/interpreter.h"
#include "python/text.h"
#include "registry/job.h"

namespace brisklet {
namespace {

// The worker's own thread state while the worker lives, and the gilstate
// token that created it. Saved (lock not held) between attempts.
thread_local PyThreadState* worker_state = nullptr;
thread_local PyGILState_STATE worker_token{};
// The hooks of the loop this worker belongs to. A plain pointer: trivially
// destructible, so safe on threads that outlive static destruction; the
// worker's own reference keeps the hooks alive while it is set.
thread_local PythonLoopHooks* worker_hooks = nullptr;
// The interpreter lock of the worker's open batch, while it holds it.
thread_local WorkerGil batch_gil;
thread_local bool batch_holds_lock = false;

// Calls a helper whose failure would only be a bug of ours: the failure is
// reported as unraisable and dropped.
void call_quietly(const char* module, const char* function, PyObject* args) {
  PyRef result = call_helper(module, function, args);
  if (!result) PyErr_WriteUnraisable(nullptr);
}

// Timeouts booked by the loop, waiting for the interpreter lock to be
// reported. Leaked: the loop thread may still push during process exit.
struct ReportQueue {
  Mutex mutex;  // taken alone; never held while Python runs
  std::vector<TimeoutBooking> pending GUARDED_BY(mutex);
};

ReportQueue& reports() {
  static ReportQueue* const q = new ReportQueue();
  return *q;
}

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

PythonLoopHooks::PythonLoopHooks(ExecutorShared shared, PyObject* jobs,
                                 PyObject* app_loop, PyObject* coordinator)
    : shared_(std::move(shared)),
      jobs_(PyRef::borrow(jobs).release()),
      app_loop_(PyRef::borrow(app_loop).release()),
      coordinator_(PyRef::borrow(coordinator).release()) {}

PythonLoopHooks::~PythonLoopHooks() {
  defer_release(jobs_);
  defer_release(app_loop_);
  defer_release(coordinator_);
  defer_release(dispatcher_);
  defer_release(interruption_);
}

void PythonLoopHooks::release_in_forked_child() {
  // The dispatcher's loop thread and tasks stayed in the parent.
  PyRef dispatcher = PyRef::steal(std::exchange(dispatcher_, nullptr));
  PyRef jobs = PyRef::steal(std::exchange(jobs_, nullptr));
  PyRef app_loop = PyRef::steal(std::exchange(app_loop_, nullptr));
  PyRef coordinator = PyRef::steal(std::exchange(coordinator_, nullptr));
}

Status PythonLoopHooks::on_worker_start(std::string_view name) {
  worker_hooks = this;
  mark_worker_thread();
  if (interpreter_exiting()) return Ok{};
  // One thread state for the worker's life makes each attempt's lock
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
  return Ok{};
}

void PythonLoopHooks::on_worker_exit() {
  worker_hooks = nullptr;
  PyThreadState* state = std::exchange(worker_state, nullptr);
  // During finalisation the interpreter clears leftover thread states
  // itself; taking the lock now would only get this thread ended.
  if (state == nullptr || interpreter_exiting()) return;
  PyEval_RestoreThread(state);
  drain_deferred_releases();
  drain_deferred_reports();
  release_handoff_queue();
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  if (no_args) {
    call_quietly("_report", "worker_exiting", no_args.get());
  }
  PyErr_Clear();
  PyGILState_Release(worker_token);
}

void PythonLoopHooks::open_batch() {
  if (batch_holds_lock) return;
  if (!batch_gil.acquire()) return;  // exiting: the calls answer for it
  batch_holds_lock = true;
  drain_deferred_releases();
  drain_deferred_reports();
}

void PythonLoopHooks::close_batch() {
  if (!batch_holds_lock) return;
  flush_handoffs(*this);
  batch_holds_lock = false;
  batch_gil.release();
}

PyRef PythonLoopHooks::dispatcher() {
  if (dispatcher_ == nullptr) {
    PyRef args = PyRef::steal(PyTuple_Pack(1, jobs_ != nullptr ? jobs_ : Py_None));
    PyRef made = args ? call_helper("_aio", "Dispatcher", args.get()) : PyRef();
    if (!made) return {};
    dispatcher_ = made.release();
  }
  return PyRef::borrow(dispatcher_);
}

bool PythonLoopHooks::coroutines_wait_on_caller() {
  if (dispatcher_ == nullptr) return false;
  PyRef answer =
      PyRef::steal(PyObject_CallMethod(dispatcher_, "waits_on_caller", nullptr));
  const int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
  PyErr_Clear();
  return truth == 1;
}

void PythonLoopHooks::on_loop_end() {
  // Every worker has ended: nothing else touches dispatcher_ now.
  if (dispatcher_ == nullptr || interpreter_exiting()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  {
    PyRef closed = PyRef::steal(PyObject_CallMethod(dispatcher_, "close", nullptr));
    if (!closed) {
      // An interruption of the wait (Ctrl-C in run()) is run()'s to raise.
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_NormalizeException(&type, &value, &traceback);
      PyRef owned_type = PyRef::steal(type);
      PyRef owned_traceback = PyRef::steal(traceback);
      if (value != nullptr && traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
      }
      PyRef previous = PyRef::steal(std::exchange(interruption_, value));
    }
    drain_deferred_releases();
    drain_deferred_reports();
  }
  PyGILState_Release(state);
}

PyRef PythonLoopHooks::take_interruption() {
  return PyRef::steal(std::exchange(interruption_, nullptr));
}

void PythonLoopHooks::after_execution() {
  // A job removed while it ran lets go of its callable here. The pending
  // call asked for it too, but before CPython 3.13 a main thread that is busy
  // in Python and never gives up the interpreter lock does not notice a
  // pending call added by another thread, so the worker releases it itself.
  if (!deferred_releases_pending()) return;
  WorkerGil gil;
  if (!gil.acquire()) return;
  drain_deferred_releases();
  gil.release();
}

void PythonLoopHooks::on_timed_out(const std::vector<TimeoutBooking>& booked) {
  ReportQueue& q = reports();
  {
    MutexLock lock(q.mutex);
    q.pending.insert(q.pending.end(), booked.begin(), booked.end());
  }
  schedule_deferred_work();
}

PythonLoopHooks* current_loop_hooks() { return worker_hooks; }

std::shared_ptr<PythonLoopHooks> current_loop_hooks_shared() {
  return worker_hooks != nullptr ? worker_hooks->shared_from_this() : nullptr;
}

bool worker_holds_interpreter() noexcept { return batch_holds_lock; }

void drain_deferred_reports() noexcept {
  ReportQueue& q = reports();
  std::vector<TimeoutBooking> batch;
  {
    MutexLock lock(q.mutex);
    if (q.pending.empty()) return;
    batch.swap(q.pending);
  }
  // The caller's pending exception, if any, is not the reports' business.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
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
  PyErr_Restore(type, value, traceback);
}

void lock_deferred_reports_for_fork() NO_THREAD_SAFETY_ANALYSIS {
  reports().mutex.lock();
}

void unlock_deferred_reports_after_fork() NO_THREAD_SAFETY_ANALYSIS {
  reports().mutex.unlock();
}

void reset_deferred_reports_in_forked_child() NO_THREAD_SAFETY_ANALYSIS {
  // Timeouts of the parent's loops are the parent's to report.
  ReportQueue& q = reports();
  q.mutex.reset_in_forked_child();
  q.pending.clear();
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
