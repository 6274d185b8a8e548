#include "python/lifetime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "common/mutex.h"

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
  // Those workers' thread idents. Guarded by the interpreter lock: only
  // changed and read with it held.
  std::vector<unsigned long> callers;
  // What the pending call runs; written at module start under the
  // interpreter lock, before any thread can schedule the call.
  DeferredWork work[kMaxDeferredWork] = {};
  int work_count = 0;
};

// How long the closing gate waits for jobs that are running to come out of
// Python, and then again for those it interrupted. A job caught by
// finalisation in the middle of writing to a stream would leave the
// stream's lock held, and the interpreter's final flush of that stream
// would then end the process with a fatal error (from CPython 3.14 on, which
// parks such a thread instead of ending it, nearly every time).
constexpr auto kExitGrace = std::chrono::seconds(1);
constexpr auto kInterruptedGrace = std::chrono::milliseconds(500);

Gate& gate() {
  static Gate* const g = new Gate();
  return *g;
}

int run_deferred_work(void*) {
  Gate& g = gate();
  g.requested.store(false, std::memory_order_release);
  for (int i = 0; i < g.work_count; ++i) g.work[i]();
  return 0;
}

// Requires the interpreter lock, which it releases while it waits.
void wait_for_job_calls(std::chrono::steady_clock::duration grace) {
  Gate& g = gate();
  if (g.calls.load(std::memory_order_acquire) == 0) return;
  Py_BEGIN_ALLOW_THREADS const auto give_up = std::chrono::steady_clock::now() + grace;
  while (g.calls.load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS
}

}  // namespace

bool interpreter_exiting() noexcept {
  return gate().exiting.load(std::memory_order_acquire);
}

void close_gate(PyObject* interruption) noexcept {
  Gate& g = gate();
  {
    MutexLock lock(g.mutex);
    g.exiting.store(true, std::memory_order_release);
  }
  wait_for_job_calls(kExitGrace);
  if (g.calls.load(std::memory_order_acquire) > 0 && interruption != nullptr) {
    // Jobs still in Python are interrupted at their next instruction, out
    // of any stream's lock, so that their `finally` blocks run and they
    // leave; one that catches it or waits in a call that does not return is
    // left where it is.
    for (unsigned long caller : g.callers) {
      PyThreadState_SetAsyncExc(caller, interruption);
    }
    wait_for_job_calls(kInterruptedGrace);
  }
}

bool enter_job_call() noexcept {
  Gate& g = gate();
  g.calls.fetch_add(1, std::memory_order_acq_rel);
  if (g.exiting.load(std::memory_order_acquire)) {
    g.calls.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  try {
    g.callers.push_back(PyThread_get_thread_ident());
  } catch (const std::bad_alloc&) {
    // Not interruptible at exit, which only costs the exit its grace.
  }
  return true;
}

void leave_job_call() noexcept {
  Gate& g = gate();
  auto it = std::find(g.callers.begin(), g.callers.end(), PyThread_get_thread_ident());
  if (it != g.callers.end()) {
    *it = g.callers.back();
    g.callers.pop_back();
  }
  g.calls.fetch_sub(1, std::memory_order_acq_rel);
}

void add_deferred_work(DeferredWork work) noexcept {
  Gate& g = gate();
  for (int i = 0; i < g.work_count; ++i) {
    if (g.work[i] == work) return;
  }
  if (g.work_count < kMaxDeferredWork) g.work[g.work_count++] = work;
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
  // A pending call requested in the parent did not come along, nor did the
  // workers that were inside job calls.
  g.requested.store(false, std::memory_order_release);
  g.calls.store(0, std::memory_order_release);
  g.callers.clear();
}

}  // namespace brisklet
