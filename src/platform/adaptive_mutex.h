// AdaptiveMutex: a mutex that spins briefly on contention before it sleeps
// (glibc's PTHREAD_MUTEX_ADAPTIVE_NP). The registry and the in-flight table
// are locked by the loop and every worker for a few hundred nanoseconds at a
// time; putting a thread to sleep and waking it again costs far more than
// that, and on a loaded machine the wake-up can come milliseconds late.
// Lockable (LockGuard works); not usable with CondVar. Any thread.
#pragma once

#include <pthread.h>

#include "common/thread_annotations.h"

namespace brisklet {

class CAPABILITY("mutex") AdaptiveMutex {
 public:
  AdaptiveMutex() noexcept { init(); }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() noexcept ACQUIRE() { pthread_mutex_lock(&mutex_); }
  bool try_lock() noexcept TRY_ACQUIRE(true) {
    return pthread_mutex_trylock(&mutex_) == 0;
  }
  void unlock() noexcept RELEASE() { pthread_mutex_unlock(&mutex_); }

  // In a child process made by fork(), while the forking thread holds this
  // mutex: re-initialises it unlocked. (Destroying a locked mutex is not
  // allowed, so it is not destroyed first.)
  void reset_in_forked_child() noexcept RELEASE() NO_THREAD_SAFETY_ANALYSIS { init(); }

 private:
  void init() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#ifdef __GLIBC__  // an enumerator there, not a macro
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif  // elsewhere (macOS) a plain mutex, until one is measured there
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }

  pthread_mutex_t mutex_;
};

}  // namespace brisklet
