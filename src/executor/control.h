// The stop channel shared by a Scheduler, its loops and their workers: a
// never-cleared stop flag and the timed wait that only a stop request cuts
// short. Shared (std::shared_ptr) by the Scheduler, every loop and every
// worker; any thread may call any method. The control mutex is always taken
// alone: no other brisklet mutex is held while it is held, and none is taken
// under it (docs/locks.md). No method calls into Python; call them without
// the interpreter lock where they may block (wait_until).
#pragma once

#include <cstddef>

#include "common/mutex.h"
#include "common/time.h"
#include "platform/clock.h"

namespace brisklet {

class SchedulerControl {
 public:
  explicit SchedulerControl(const Clock& clock = system_clock());
  SchedulerControl(const SchedulerControl&) = delete;
  SchedulerControl& operator=(const SchedulerControl&) = delete;

  bool stop_requested() const EXCLUDES(mutex_);
  // Sets the flag and wakes every timed wait.
  void request_stop() EXCLUDES(mutex_);
  // Sleeps until the clock's monotonic reading reaches `wake`, or until a
  // stop is requested. Broadcasts and spurious wake-ups without the flag do
  // not end it early. Call without the interpreter lock.
  void wait_until(Instant wake) EXCLUDES(mutex_);
  // Wakes every timed wait without setting the flag: each re-reads the
  // clock and goes back to sleep unless its wake time has come. Lets an
  // injected clock that was moved forward be noticed at once.
  void wake_waiters() EXCLUDES(mutex_);
  // The loop's wait between passes: wait_until, also ended by nudge_loop().
  void wait_for_pass(Instant wake) EXCLUDES(mutex_);
  // Ends the loop's current (or next) wait for a pass early, so that work
  // asked for now (run_job) starts without waiting for the next due time.
  // Other waits go back to sleep.
  void nudge_loop() EXCLUDES(mutex_);

  // Threads blocked in wait_until right now. Lets tests and diagnostics see
  // that a waiter has computed its wake time and gone to sleep.
  size_t sleepers() const EXCLUDES(mutex_);

  const Clock& clock() const { return clock_; }

  // Around fork(): the forking thread holds the control mutex across the
  // fork; the child starts with a fresh mutex and condition variable and no
  // sleepers. The stop flag is kept: a scheduler shut down before the fork
  // stays shut down in the child.
  void lock_for_fork() NO_THREAD_SAFETY_ANALYSIS;
  void unlock_after_fork() NO_THREAD_SAFETY_ANALYSIS;
  void reset_in_forked_child() NO_THREAD_SAFETY_ANALYSIS;

 private:
  const Clock& clock_;  // constant after construction
  // Taken alone, never together with another brisklet mutex.
  mutable Mutex mutex_;
  CondVar cv_;                                      // waits on mutex_
  bool stop_requested_ GUARDED_BY(mutex_) = false;  // never set back
  bool nudged_ GUARDED_BY(mutex_) = false;  // cleared by the loop's wait
  size_t sleepers_ GUARDED_BY(mutex_) = 0;
};

}  // namespace brisklet
