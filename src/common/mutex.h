// Mutex, the scoped lock and the condition variable every brisklet lock is
// built from: thin wrappers over the standard library that carry Clang's
// thread-safety annotations, so the Clang build checks every GUARDED_BY and
// REQUIRES in the tree. Any thread. The lock order is in docs/locks.md.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "common/thread_annotations.h"
#include "common/time.h"

namespace brisklet {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // In a child process made by fork(), while the forking thread holds this
  // mutex: makes a fresh, unlocked one in its place. The old one may have
  // had waiters that do not exist in the child, so it is neither unlocked
  // nor destroyed.
  void reset_in_forked_child() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    new (&mutex_) std::mutex();
  }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a mutex (Mutex or AdaptiveMutex) for one scope.
template <class M>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~LockGuard() RELEASE() { mutex_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& mutex_;
};

using MutexLock = LockGuard<Mutex>;

// A condition variable. Every wait on one CondVar must name the same Mutex,
// held by the caller.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Waits at most `d` (callers keep it to an hour or so, far from the
  // library's signed-nanosecond limits). False when the time ran out.
  bool wait_for(Mutex& mutex, Duration d) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const auto status = cv_.wait_for(
        lock, std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos));
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

  // See Mutex::reset_in_forked_child.
  void reset_in_forked_child() { new (&cv_) std::condition_variable(); }

 private:
  std::condition_variable cv_;
};

}  // namespace brisklet
