#include "python/interpreter.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/mutex.h"
#include "python/py_ref.h"
#include "python/worker_runtime.h"

namespace brisklet {
namespace {

// Closing the gate and adding a pending call are serialised, so that no
// thread is still inside Py_AddPendingCall once the atexit callback has
// returned and the interpreter goes on to free its state. Leaked: used by
// threads that may outlive static destruction.
struct Gate {
  Mutex mutex;  // taken alone; Py_AddPendingCall never waits for the GIL
  std::atomic<bool> exiting{false};
  std::atomic<bool> requested{false};  // a pending call is on its way
  std::atomic<int> calls{0};           // workers running a job's Python code
};

// How long the closing gate waits for jobs that are running to come out of
// Python. A job caught by finalisation in the middle of writing to a stream
// would leave the stream's lock held, and the interpreter's final flush of
// that stream would then end the process with a fatal error.
constexpr auto kExitGrace = std::chrono::seconds(1);

Gate& gate() {
  static Gate* const g = new Gate();
  return *g;
}

int run_deferred_work(void*) {
  gate().requested.store(false, std::memory_order_release);
  drain_deferred_releases();
  drain_deferred_reports();
  return 0;
}

PyObject* close_gate(PyObject*, PyObject*) {
  Gate& g = gate();
  {
    MutexLock lock(g.mutex);
    g.exiting.store(true, std::memory_order_release);
  }
  if (g.calls.load(std::memory_order_acquire) > 0) {
    Py_BEGIN_ALLOW_THREADS const auto give_up =
        std::chrono::steady_clock::now() + kExitGrace;
    while (g.calls.load(std::memory_order_acquire) > 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Py_END_ALLOW_THREADS
  }
  Py_IncRef(Py_None);
  return Py_None;
}

PyMethodDef close_gate_def = {"_brisklet_interpreter_exiting", close_gate, METH_NOARGS,
                              nullptr};

}  // namespace

bool interpreter_exiting() noexcept {
  return gate().exiting.load(std::memory_order_acquire);
}

bool enter_job_call() noexcept {
  Gate& g = gate();
  g.calls.fetch_add(1, std::memory_order_acq_rel);
  if (!g.exiting.load(std::memory_order_acquire)) return true;
  g.calls.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

void leave_job_call() noexcept { gate().calls.fetch_sub(1, std::memory_order_acq_rel); }

bool register_exit_gate() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef callback = PyRef::steal(PyCFunction_New(&close_gate_def, nullptr));
  if (!callback) return false;
  PyRef result =
      PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  if (!result) return false;
  registered = true;
  return true;
}

void schedule_deferred_work() noexcept {
  Gate& g = gate();
  if (g.requested.exchange(true, std::memory_order_acq_rel)) return;
  MutexLock lock(g.mutex);
  // A full queue of pending calls (-1) is retried by the next request.
  if (g.exiting.load(std::memory_order_acquire) ||
      Py_AddPendingCall(run_deferred_work, nullptr) != 0) {
    g.requested.store(false, std::memory_order_release);
  }
}

void reset_interpreter_gate_in_forked_child() noexcept NO_THREAD_SAFETY_ANALYSIS {
  Gate& g = gate();
  g.mutex.reset_in_forked_child();
  // A pending call requested in the parent did not come along.
  g.requested.store(false, std::memory_order_release);
}

}  // namespace brisklet
