#include "executor/control.h"

#include <algorithm>

namespace brisklet {
namespace {

// One condition-variable wait never asks for more than this. Longer waits
// go round the loop again; this keeps the conversion to the library's
// signed nanosecond count (and its now + duration) far from overflow for
// wake times as far off as the largest Instant.
constexpr Duration kLongestSingleWait = Duration::seconds(3600);

}  // namespace

SchedulerControl::SchedulerControl(const Clock& clock) : clock_(clock) {}

bool SchedulerControl::stop_requested() const {
  MutexLock lock(mutex_);
  return stop_requested_;
}

void SchedulerControl::request_stop() {
  {
    MutexLock lock(mutex_);
    stop_requested_ = true;
  }
  cv_.notify_all();
}

size_t SchedulerControl::sleepers() const {
  MutexLock lock(mutex_);
  return sleepers_;
}

void SchedulerControl::wake_waiters() {
  // Taking the mutex orders the caller's clock change before any waiter's
  // next reading: a waiter either sees the new time before it sleeps or is
  // asleep when the notification comes.
  { MutexLock lock(mutex_); }
  cv_.notify_all();
}

void SchedulerControl::nudge_loop() {
  {
    MutexLock lock(mutex_);
    nudged_ = true;
  }
  cv_.notify_all();
}

void SchedulerControl::wait_for_pass(Instant wake) {
  MutexLock lock(mutex_);
  while (!stop_requested_ && !nudged_) {
    Instant now = clock_.monotonic_now();
    if (now >= wake) break;
    ++sleepers_;
    cv_.wait_for(mutex_, std::min(saturating_sub(wake, now), kLongestSingleWait));
    --sleepers_;
  }
  nudged_ = false;
}

void SchedulerControl::wait_until(Instant wake) {
  MutexLock lock(mutex_);
  // The clock, not the condition variable's own timeout, decides when the
  // wait is over, so an injected clock drives it; with the system clock the
  // two agree (both are CLOCK_MONOTONIC).
  while (!stop_requested_) {
    Instant now = clock_.monotonic_now();
    if (now >= wake) return;
    ++sleepers_;
    cv_.wait_for(mutex_, std::min(saturating_sub(wake, now), kLongestSingleWait));
    --sleepers_;
  }
}

void SchedulerControl::lock_for_fork() { mutex_.lock(); }

void SchedulerControl::unlock_after_fork() { mutex_.unlock(); }

void SchedulerControl::reset_in_forked_child() {
  mutex_.reset_in_forked_child();
  cv_.reset_in_forked_child();
  sleepers_ = 0;
}

}  // namespace brisklet
