/*
 * Tests NativeThread, which starts a named OS thread that runs a body, along with os_thread_name
 * and os_error_with_code. The checks cover four things: names are cut to what the kernel keeps,
 * exceptions from the body never reach join, pthread_exit still unwinds the body, and join waits
 * while dropping a live handle detaches it.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/error_text.h"

namespace brisklet {
namespace {

// The zeroed 64-byte buffer is larger than any kept name, so this read returns the kept name in
// full.
std::string current_thread_name() {
  char name[64] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  return name;
}

TEST(NativeThread, NamesAreCutToWhatTheKernelKeeps) {
  struct Case {
    std::string name;
    std::string kept;
  };
  // Names are cut to 15 bytes, so 'brisklet-worker-0' becomes 'brisklet-worker'. 'fourteen-bytes'
  // plus a two-byte character would need 16 bytes, so the whole character is dropped rather than
  // split.
  const Case cases[] = {
      {"brisklet", "brisklet"},
      {"fifteen-bytes-x", "fifteen-bytes-x"},
      {"brisklet-worker-0", "brisklet-worker"},
      {"brisklet-worker-12345", "brisklet-worker"},
      // A two-byte character across the cut is dropped whole.
      {"fourteen-bytes\xC3\xA9", "fourteen-bytes"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_thread_name(c.name), c.kept);
    std::string seen;
    auto thread = NativeThread::start(c.name, [&] { seen = current_thread_name(); });
    ASSERT_TRUE(thread.ok()) << thread.error().message;
    ASSERT_TRUE(thread.value().join().ok());
    // An empty name is not compared with what the thread reads back.
    if (!c.kept.empty()) {
      EXPECT_EQ(seen, c.kept);
    }
  }
}

TEST(NativeThread, BodyExceptionsStayOnTheirThread) {
  std::atomic<bool> ran{false};
  auto thread = NativeThread::start("thrower", [&] {
    ran = true;
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(thread.ok());
  // join still succeeds even though the body threw.
  EXPECT_TRUE(thread.value().join().ok());
  EXPECT_TRUE(ran.load());
}

// pthread_exit unwinds with abi::__forced_unwind; swallowing it would abort
// the process, and the body's destructors must run on the way out.
TEST(NativeThread, ForcedUnwindEndsTheThreadAndRunsDestructors) {
  std::atomic<int> destroyed{0};
  struct Guard {
    std::atomic<int>* count;
    ~Guard() { count->fetch_add(1); }
  };
  std::atomic<bool> after_exit{false};
  auto thread = NativeThread::start("exiter", [&] {
    Guard guard{&destroyed};
    try {
      pthread_exit(nullptr);
    } catch (const std::exception&) {
      // Not an std::exception: must not be caught here.
    }
    after_exit = true;
  });
  ASSERT_TRUE(thread.ok());
  EXPECT_TRUE(thread.value().join().ok());
  EXPECT_EQ(destroyed.load(), 1);
  // after_exit is false because the catch for std::exception did not stop the unwind, so the lines
  // after pthread_exit never ran.
  EXPECT_FALSE(after_exit.load());
}

TEST(NativeThread, JoinWaitsAndDroppingTheHandleDetaches) {
  std::atomic<bool> finished{false};
  auto started = NativeThread::start("joined", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  });
  ASSERT_TRUE(started.ok());
  // Moves the handle out of the Result, so join and joinable act on a single owner.
  NativeThread thread = std::move(started).value();
  EXPECT_TRUE(thread.joinable());
  EXPECT_TRUE(thread.join().ok());
  EXPECT_TRUE(finished.load()) << "join returned before the body ended";
  EXPECT_FALSE(thread.joinable());
  EXPECT_TRUE(thread.join().ok()) << "joining an empty handle is a no-op";

  // Dropping a running thread's handle detaches it instead of blocking.
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  {
    auto detached = NativeThread::start("detached", [&] {
      while (!release.load()) std::this_thread::yield();
      done = true;
    });
    // The handle goes out of scope while the body is still spinning on release. If dropping it
    // joined the thread, this block would never end, because release is set only afterwards.
    ASSERT_TRUE(detached.ok());
  }
  release = true;
  while (!done.load()) std::this_thread::yield();
}

TEST(NativeThread, OsErrorWithCodeNamesTheCode) {
  EXPECT_EQ(os_error_with_code(EAGAIN),
            "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(os_error_with_code(ENOMEM), "Cannot allocate memory (os error 12)");
}

}  // namespace
}  // namespace brisklet
