// Named operating-system threads for the loop, its workers and the
// background thread: started with pthread_create (so a refusal carries the
// OS error code), named from inside the new thread, joined or detached by
// their owner. A NativeThread handle belongs to one owner thread at a time;
// the thread body runs on the new thread with no lock held.
//
// No C++ exception leaves a thread: the body's std::exception is caught at
// its entry, and our code throws nothing else.
//
// The forced unwind with which the C library ends a thread (pthread_exit,
// which CPython calls on a thread that takes the interpreter lock while the
// interpreter finalises) must pass through every frame of a body untouched.
// So on any path where Python may be entered no handler catches everything:
// the wheels link libc++abi, whose `catch (...)` also catches the forced
// unwind and cannot rethrow it (std::terminate), while a typed handler never
// matches it. Errors travel as values there, cleanups are destructors, and a
// frame the unwind crosses is never noexcept.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brisklet {

// The operating system's id of the calling thread: unique among the
// process's live threads, and different in a child made by fork().
uint64_t current_thread_id() noexcept;

// Linux keeps 15 bytes of a thread name; longer names are cut there (at a
// UTF-8 character boundary), never refused.
inline constexpr size_t kMaxThreadNameBytes = 15;
std::string os_thread_name(std::string_view name);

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
  // In a child process made by fork(): the thread stayed in the parent, so
  // the handle is dropped without asking the C library anything about it.
  void forget_in_forked_child() { joinable_ = false; }

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace brisklet
