#include "executor/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "executor/executor_fixtures.h"
#include "platform/error_text.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;
using test_support::CountingHooks;
using test_support::eventually;
using test_support::Gate;
using test_support::Harness;
using test_support::lend;

// Long enough for a call that should block to show it returned early.
constexpr auto kSettle = 150ms;

// runtime->run() on a thread of its own.
class Foreground {
 public:
  Foreground(SchedulerRuntime& runtime, ExecutorHooks& hooks,
             LoopWatch* watch = nullptr)
      : thread_([this, &runtime, &hooks, watch] {
          Status s = runtime.run(lend(hooks), watch);
          std::lock_guard lock(mutex_);
          status_ = std::move(s);
          done_ = true;
        }) {}
  ~Foreground() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  Status status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  mutable std::mutex mutex_;
  bool done_ = false;     // guarded by mutex_
  Status status_ = Ok{};  // guarded by mutex_
  std::thread thread_;
};

TEST(SchedulerRuntime, OneLoopAtATime) {
  struct Refusal {
    const char* running;
    const char* message;
  };
  for (const Refusal& r :
       {Refusal{"background", "scheduler is already running in the background"},
        Refusal{"foreground", "scheduler is already running in the foreground"}}) {
    SCOPED_TRACE(r.running);
    Harness h;
    CountingHooks hooks;
    auto runtime = SchedulerRuntime::create(h.shared(), 1);
    std::optional<Foreground> foreground;
    if (std::string(r.running) == "background") {
      ASSERT_TRUE(runtime->start_background(lend(hooks)).ok());
    } else {
      foreground.emplace(*runtime, hooks);
    }
    ASSERT_TRUE(eventually([&] { return hooks.starts.load() == 1; }));
    // Neither a second run() nor a second start_background() may start a
    // loop that would take the same ticks.
    for (Status refused :
         {runtime->run(lend(hooks)), runtime->start_background(lend(hooks))}) {
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().kind, ErrorKind::kAlreadyRunning);
      EXPECT_EQ(refused.error().message, r.message);
    }
    EXPECT_EQ(hooks.starts.load(), 1) << "a refused loop started workers";
    EXPECT_TRUE(runtime->shutdown().ok());
    EXPECT_EQ(hooks.exits.load(), 1);
  }
}

// There is no restart, and a stopped scheduler says so by doing nothing,
// however often it is started: not by refusing as if it still ran.
TEST(SchedulerRuntime, AStoppedSchedulerStartsNothing) {
  struct Case {
    const char* what;
    bool ran_before;           // a background loop ran before the stop
    bool stop_from_worker;     // shutdown() came from its own worker
  };
  for (const Case& c : {Case{"never ran", false, false},
                        Case{"background loop collected", true, false},
                        Case{"background loop ended, not collected", true, true}}) {
    SCOPED_TRACE(c.what);
    Harness h;
    CountingHooks hooks;
    auto runtime = SchedulerRuntime::create(h.shared(), 1);
    auto cb = h.callback();
    std::atomic<int> calls{0};
    cb->action = [&](size_t) {
      if (++calls == 1 && c.stop_from_worker) {
        EXPECT_TRUE(runtime->shutdown().ok());
      }
    };
    h.add_job(cb);
    if (c.ran_before) {
      ASSERT_TRUE(runtime->start_background(lend(hooks)).ok());
      ASSERT_TRUE(eventually([&] { return hooks.starts.load() == 1; }));
      if (c.stop_from_worker) {
        h.advance(Duration::seconds(1));
        ASSERT_TRUE(eventually([&] { return hooks.exits.load() == 1; }));
      } else {
        ASSERT_TRUE(runtime->shutdown().ok());
      }
    } else {
      ASSERT_TRUE(runtime->shutdown().ok());
    }
    const int starts = hooks.starts.load();
    // A loop stopped from its own worker is refused as running until its
    // thread has ended.
    ASSERT_TRUE(eventually([&] { return runtime->start_background(lend(hooks)).ok(); }));
    for (int i = 0; i < 3; ++i) {
      Status background = runtime->start_background(lend(hooks));
      EXPECT_TRUE(background.ok()) << background.error().message;
      Status foreground = runtime->run(lend(hooks));
      EXPECT_TRUE(foreground.ok()) << foreground.error().message;
    }
    h.advance(Duration::seconds(5));
    EXPECT_EQ(hooks.starts.load(), starts) << "a stopped scheduler started workers";
    EXPECT_EQ(calls.load(), c.stop_from_worker ? 1 : 0);
    EXPECT_TRUE(runtime->shutdown().ok());
  }
}

// A background loop that ended by a failure is refused as running until
// shutdown() collects it (and raises the failure): a new loop must not hide
// it.
TEST(SchedulerRuntime, ALoopEndedByAFailureCountsUntilCollected) {
  Harness h;
  CountingHooks hooks;
  auto runtime = SchedulerRuntime::create(h.shared(), 1);
  std::atomic<bool> loop_ended{false};
  ThreadSpawner refuse_workers = [](std::string_view name, std::function<void()> body) {
    if (name != "brisklet") {
      return Result<NativeThread>(
          Error{ErrorKind::kThreadStartFailed, os_error_with_code(EAGAIN)});
    }
    return NativeThread::start(name, std::move(body));
  };
  ASSERT_TRUE(runtime
                  ->start_background(lend(hooks), refuse_workers,
                                     [&](const Error&) { loop_ended = true; })
                  .ok());
  ASSERT_TRUE(eventually([&] { return loop_ended.load(); }));
  for (Status refused :
       {runtime->start_background(lend(hooks)), runtime->run(lend(hooks))}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::kAlreadyRunning);
  }
  Status collected = runtime->shutdown();
  ASSERT_FALSE(collected.ok());
  EXPECT_EQ(collected.error().kind, ErrorKind::kThreadStartFailed);
  EXPECT_TRUE(runtime->start_background(lend(hooks)).ok());
  EXPECT_TRUE(runtime->shutdown().ok());
}

// Every shutdown() from outside the scheduler's threads returns only once
// the loop and its running callbacks have finished: two at once, and one
// while the loop runs in the foreground on another thread.
TEST(SchedulerRuntime, EveryShutdownWaitsForTheLoopAndItsCallbacks) {
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background ? "background" : "foreground");
    Harness h;
    CountingHooks hooks;
    auto runtime = SchedulerRuntime::create(h.shared(), 2);
    auto cb = h.callback();
    auto gate = std::make_shared<Gate>();
    cb->gate = gate;
    std::atomic<bool> callback_done{false};
    std::string id = h.add_job(cb);
    std::optional<Foreground> foreground;
    if (background) {
      ASSERT_TRUE(runtime->start_background(lend(hooks)).ok());
    } else {
      foreground.emplace(*runtime, hooks);
    }
    ASSERT_TRUE(eventually([&] { return hooks.starts.load() == 2; }));
    h.advance(Duration::seconds(1));
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));

    std::atomic<int> returned{0};
    std::atomic<int> returned_before_callback{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&] {
        EXPECT_TRUE(runtime->shutdown().ok());
        if (!callback_done.load()) returned_before_callback.fetch_add(1);
        returned.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(returned.load(), 0) << "shutdown() returned while a callback ran";
    callback_done = true;
    gate->open();
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(returned_before_callback.load(), 0);
    EXPECT_EQ(h.job(id)->run_count, 1u);
    EXPECT_EQ(hooks.exits.load(), 2);
  }
}

// From one of its own workers, or from the thread inside run() (a signal
// handler), waiting would wait for the caller itself: shutdown() signals
// and returns.
TEST(SchedulerRuntime, ShutdownFromItsOwnThreadsReturnsAtOnce) {
  Harness h;
  CountingHooks hooks;
  auto runtime = SchedulerRuntime::create(h.shared(), 1);
  auto cb = h.callback();
  std::atomic<bool> from_worker{false};
  cb->action = [&](size_t) {
    EXPECT_TRUE(runtime->on_own_thread());
    EXPECT_TRUE(runtime->shutdown().ok());
    from_worker = true;
  };
  h.add_job(cb);
  ASSERT_TRUE(runtime->start_background(lend(hooks)).ok());
  ASSERT_TRUE(eventually([&] { return hooks.starts.load() == 1; }));
  h.advance(Duration::seconds(1));
  ASSERT_TRUE(eventually([&] { return from_worker.load(); }));
  EXPECT_TRUE(runtime->shutdown().ok());
  EXPECT_FALSE(runtime->on_own_thread());

  struct ShuttingWatch final : LoopWatch {
    SchedulerRuntime* runtime = nullptr;
    std::atomic<bool> returned{false};
    Duration interval() const override { return Duration::millis(5); }
    bool poll() override {
      EXPECT_TRUE(runtime->on_own_thread());
      EXPECT_TRUE(runtime->shutdown().ok());
      returned = true;
      return false;
    }
  };
  Harness h2;
  auto runtime2 = SchedulerRuntime::create(h2.shared(), 1);
  ShuttingWatch watch;
  watch.runtime = runtime2.get();
  Foreground foreground(*runtime2, hooks, &watch);
  // The loop sleeps on the test's clock; each step of it is a wake.
  ASSERT_TRUE(eventually([&] {
    h2.advance(Duration::millis(5));
    return foreground.done();
  }));
  EXPECT_TRUE(watch.returned.load());
  EXPECT_TRUE(foreground.status().ok());
}

// The watch run() uses on the main thread: polled at least every interval
// while the loop sleeps; asking to stop stops it as shutdown() would; asking
// again while the loop waits for a running callback gives up the wait, and
// the callback finishes and is booked on its own.
TEST(LoopWatch, StopsTheLoopAndThenTheWaitForCallbacks) {
  struct StopOnRequest final : LoopWatch {
    std::atomic<int> polls{0};
    std::atomic<int> stops_asked{0};
    Duration interval() const override { return Duration::millis(10); }
    bool poll() override {
      polls.fetch_add(1);
      if (stops_asked.load() > 0) {
        stops_asked.fetch_sub(1);
        return true;
      }
      return false;
    }
  };
  Harness h;
  CountingHooks hooks;
  auto cb = h.callback();
  auto gate = std::make_shared<Gate>();
  cb->gate = gate;
  std::string id = h.add_job(cb);
  auto runtime = SchedulerRuntime::create(h.shared(), 1);
  StopOnRequest watch;
  Foreground foreground(*runtime, hooks, &watch);
  ASSERT_TRUE(eventually([&] { return hooks.starts.load() == 1; }));
  // The loop sleeps on the test's clock; each step of it is a wake.
  ASSERT_TRUE(eventually([&] {
    h.advance(Duration::millis(10));
    return watch.polls.load() >= 5;
  }));
  h.advance(Duration::seconds(1));
  ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));

  watch.stops_asked = 1;
  ASSERT_TRUE(eventually([&] {
    h.advance(Duration::millis(10));
    return h.control->stop_requested();
  }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(foreground.done()) << "the first stop must wait for the callback";
  const int polls_while_draining = watch.polls.load();
  std::this_thread::sleep_for(kSettle);
  EXPECT_GT(watch.polls.load(), polls_while_draining) << "not polled while draining";

  watch.stops_asked = 1;
  ASSERT_TRUE(eventually([&] { return foreground.done(); }));
  EXPECT_TRUE(foreground.status().ok());
  EXPECT_EQ(gate->waiting(), 1) << "the callback is still running";
  gate->open();
  ASSERT_TRUE(eventually([&] { return h.job(id)->run_count == 1; }));
  ASSERT_TRUE(eventually([&] { return hooks.exits.load() == 1; }));
}

}  // namespace
}  // namespace brisklet
