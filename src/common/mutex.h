// AdaptiveMutex: a mutex that spins briefly on contention before it sleeps.
// The registry and the in-flight table are locked by the loop and every
// worker for a few hundred nanoseconds at a time; putting a thread to sleep
// and waking it again costs far more than that, and on a loaded machine the
// wake-up can come milliseconds late. Lockable, so std::lock_guard works;
// not usable with std::condition_variable. Any thread.
#pragma once

#include <pthread.h>

namespace brisklet {

class AdaptiveMutex {
 public:
  AdaptiveMutex() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace brisklet
