#include "platform/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <utility>

#include "platform/error_text.h"

namespace brisklet {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

// Not noexcept, and no catch-all: a forced unwind must pass (thread.h).
extern "C" void* native_thread_entry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  try {
    start->body();
  } catch (const std::exception&) {
    // Nothing to report to: the body books its own failures.
  }
  return nullptr;
}

}  // namespace

// Through syscall(): the gettid() wrapper is glibc 2.30, and the wheels are
// built for glibc 2.17.
uint64_t current_thread_id() noexcept {
  return static_cast<uint64_t>(syscall(SYS_gettid));
}

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  size_t cut = kMaxThreadNameBytes;
  // Do not split a multi-byte character: back off over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

NativeThread::NativeThread(NativeThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    detach();
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

NativeThread::~NativeThread() { detach(); }

Result<NativeThread> NativeThread::start(std::string_view name,
                                         std::function<void()> body) {
  auto start =
      std::make_unique<ThreadStart>(ThreadStart{os_thread_name(name), std::move(body)});
  NativeThread thread;
  int rc = pthread_create(&thread.thread_, nullptr, native_thread_entry, start.get());
  if (rc != 0) return Error{ErrorKind::kThreadStartFailed, os_error_with_code(rc)};
  start.release();  // the new thread owns it now
  thread.joinable_ = true;
  return thread;
}

Status NativeThread::join() {
  if (!joinable_) return Ok{};
  joinable_ = false;
  int rc = pthread_join(thread_, nullptr);
  if (rc != 0)
    return internal_error("failed to join thread: " + os_error_with_code(rc));
  return Ok{};
}

void NativeThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(thread_);
}

}  // namespace brisklet
