// The interpreter's lifetime as brisklet's threads see it: the process-wide
// "interpreter is exiting" gate, the count of workers inside a job's Python
// code, and the pending call that gets work queued by threads without the
// interpreter lock (references to release, timeouts to report) done soon on
// the main thread. The bottom of src/python: it knows no other unit, so the
// units that queue work register what the pending call runs.
//
// Why the gate: once the interpreter starts finalising, a thread that is not
// already waiting for the interpreter lock must not start to: after
// finalisation its thread-state bookkeeping is gone. The atexit callback
// (interpreter.h) closes the gate while every thread can still run; from
// then on workers book executions without calling Python, nothing schedules
// a pending call, and jobs still running get a grace, then an interruption,
// then another grace; a worker caught inside the interpreter after that is
// ended (or, from CPython 3.14 on, parked) by the interpreter itself.
//
// interpreter_exiting(), schedule_deferred_work() and leave/enter_job_call()
// may be called from any thread named in their comments, with no brisklet
// mutex held; the gate's own mutex is taken alone.
#pragma once

#include <Python.h>

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "common/mutex.h"

namespace brisklet {

bool interpreter_exiting() noexcept;

// A worker about to run a job's Python code, with the interpreter lock held:
// false once the gate is closed (then it must not), else true, and the
// closing gate waits a second for leave_job_call(), then interrupts the
// job with the interruption type and waits half a second more.
bool enter_job_call() noexcept;
void leave_job_call() noexcept;

// Requires the interpreter lock. Closes the gate and waits for the workers
// inside job calls as enter_job_call() says, interrupting them with
// `interruption` (borrowed; may be null: no interruption).
void close_gate(PyObject* interruption) noexcept;

// What the pending call runs: each registered function, in order, with the
// interpreter lock held. Registered once per process, at module start, with
// the interpreter lock; at most kMaxDeferredWork of them.
using DeferredWork = void (*)() noexcept;
inline constexpr int kMaxDeferredWork = 4;
void add_deferred_work(DeferredWork work) noexcept;

// Asks the interpreter to run the deferred work on its main thread at its
// next opportunity. Does nothing once the gate is closed, or when a request
// is already pending. Any thread, with or without the interpreter lock.
void schedule_deferred_work() noexcept;

// In a child process made by fork(), before any Python code runs there.
void reset_interpreter_gate_in_forked_child() noexcept;

// Work queued by threads that may not hold the interpreter lock, for its
// next holder: pushed from any thread, taken whole by a drain. The first
// push onto an empty queue asks for the pending call. The queue's mutex is
// taken alone and never held while Python runs (docs/locks.md). Leak the
// queue (threads may push during process exit).
template <class T>
class DeferredQueue {
 public:
  // Out of memory, nothing is queued: leaking that work is the safe choice.
  template <class It>
  void push(It first, It last) noexcept {
    if (first == last) return;
    try {
      MutexLock lock(mutex_);
      items_.insert(items_.end(), first, last);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (!nonempty_.exchange(true, std::memory_order_acq_rel)) schedule_deferred_work();
  }
  void push(T item) noexcept { push(&item, &item + 1); }

  // A hint, not a promise: a push racing a take is seen by the next take.
  bool pending() const noexcept { return nonempty_.load(std::memory_order_acquire); }

  std::vector<T> take() noexcept {
    std::vector<T> out;
    if (!pending()) return out;
    MutexLock lock(mutex_);
    out.swap(items_);
    nonempty_.store(false, std::memory_order_relaxed);
    return out;
  }

  // Around fork(), on the forking thread: held across it, then released in
  // the parent and made fresh in the child, which keeps the items unless
  // told to drop them.
  void lock_for_fork() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void unlock_after_fork() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
  void reset_in_forked_child(bool drop_items) NO_THREAD_SAFETY_ANALYSIS {
    mutex_.reset_in_forked_child();
    if (drop_items) {
      items_.clear();
      nonempty_.store(false, std::memory_order_relaxed);
    }
  }

 private:
  Mutex mutex_;
  std::vector<T> items_ GUARDED_BY(mutex_);
  std::atomic<bool> nonempty_{false};
};

}  // namespace brisklet
