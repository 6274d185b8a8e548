// Named operating-system threads for the loop, its workers and the
// background thread: started with pthread_create (so a refusal carries the
// OS error code), named from inside the new thread, joined or detached by
// their owner. A NativeThread handle belongs to one owner thread at a time;
// the thread body runs on the new thread with no lock held.
//
// The body runs inside a catch-all so that no C++ exception leaves the
// thread, except abi::__forced_unwind, which is rethrown: the interpreter
// ends threads that touch it during finalisation by unwinding them.
#pragma once

#include <pthread.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

// Marks a function whose handler catches abi::__forced_unwind. The forced
// unwind of pthread_exit carries no C++ object, so the sanitizer's check of
// the handler's reference binding would report a null reference there.
#define BRISKLET_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace brisklet {

// Linux keeps 15 bytes of a thread name; longer names are cut there (at a
// UTF-8 character boundary), never refused.
inline constexpr size_t kMaxThreadNameBytes = 15;
std::string os_thread_name(std::string_view name);

// "<description> (os error <n>)", e.g. "Resource temporarily unavailable
// (os error 11)".
std::string os_error_with_code(int code);

class NativeThread {
 public:
  NativeThread() = default;
  NativeThread(NativeThread&& other) noexcept;
  NativeThread& operator=(NativeThread&& other) noexcept;
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  // A thread still joinable here is detached: dropping a handle never
  // blocks and never ends the thread.
  ~NativeThread();

  // Starts `body` on a new thread named os_thread_name(name). The error
  // (kThreadStartFailed) carries os_error_with_code of the refusal.
  static Result<NativeThread> start(std::string_view name, std::function<void()> body);

  bool joinable() const { return joinable_; }
  // Waits for the thread to end. Error (kInternal): "failed to join thread: "
  // + os_error_with_code. The handle is empty afterwards either way.
  Status join();
  // Lets the thread run on with nobody to join it.
  void detach();

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace brisklet
