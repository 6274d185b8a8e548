#include "python/py_ref.h"

#include <atomic>
#include <new>
#include <vector>

#include "common/mutex.h"
#include "python/interpreter.h"

namespace brisklet {
namespace {

struct ReleaseQueue {
  // Taken alone; never held while Python runs (docs/locks.md).
  Mutex mutex;
  std::vector<PyObject*> pending GUARDED_BY(mutex);
  // Set after a push, cleared by a drain: lets the common empty case skip
  // the mutex. A push racing a drain is simply picked up by the next drain.
  std::atomic<bool> nonempty{false};
};

// Set on worker threads; trivially destructible.
thread_local bool worker_thread = false;

// Leaked: workers and the loop may still push during process exit.
ReleaseQueue& queue() {
  static ReleaseQueue* q = new ReleaseQueue;
  return *q;
}

}  // namespace

void mark_worker_thread() noexcept { worker_thread = true; }

void drop_reference(PyObject* p) noexcept {
  if (worker_thread && interpreter_exiting()) return;
  Py_DecRef(p);
}

void defer_release(PyObject* p) noexcept {
  if (p == nullptr) return;
  ReleaseQueue& q = queue();
  try {
    MutexLock lock(q.mutex);
    q.pending.push_back(p);
  } catch (const std::bad_alloc&) {
    return;  // out of memory: leaking one reference is the safe choice
  }
  // A thread without the interpreter lock (a worker dropping a removed job's
  // callable) cannot release it; the main thread is asked to, soon, so the
  // callable's resources do not wait for the next call into brisklet.
  if (!q.nonempty.exchange(true, std::memory_order_acq_rel)) schedule_deferred_work();
}

bool deferred_releases_pending() noexcept {
  return queue().nonempty.load(std::memory_order_acquire);
}

void drain_deferred_releases() noexcept {
  ReleaseQueue& q = queue();
  if (!q.nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    MutexLock lock(q.mutex);
    batch.swap(q.pending);
    q.nonempty.store(false, std::memory_order_relaxed);
  }
  if (batch.empty()) return;
  // Finalisers run by these releases must neither see nor clobber an
  // exception the caller is about to raise.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  for (PyObject* p : batch) Py_DecRef(p);
  PyErr_Restore(type, value, traceback);
}

void lock_deferred_releases_for_fork() NO_THREAD_SAFETY_ANALYSIS {
  queue().mutex.lock();
}

void unlock_deferred_releases_after_fork() NO_THREAD_SAFETY_ANALYSIS {
  queue().mutex.unlock();
}

void reset_deferred_releases_in_forked_child() NO_THREAD_SAFETY_ANALYSIS {
  queue().mutex.reset_in_forked_child();
}

}  // namespace brisklet
