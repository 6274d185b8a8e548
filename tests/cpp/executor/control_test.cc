#include "executor/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/manual_clock.h"

namespace brisklet {
namespace {

using test_support::CountingClock;
using test_support::eventually;
using test_support::ManualClock;
using namespace std::chrono_literals;

// Runs control.wait_until(wake) on a thread of its own; the test decides
// when it must have returned.
class Waiter {
 public:
  Waiter(SchedulerControl& control, Instant wake)
      : thread_([this, &control, wake] {
          control.wait_until(wake);
          done_.store(true);
        }) {}
  ~Waiter() { thread_.join(); }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(SchedulerControl, WaitReturnsAtOnceWhenWakeTimeHasComeOrStopIsSet) {
  // The clock never moves: a wait that does not return at once never does.
  ManualClock clock({500, 10});
  SchedulerControl control(clock);
  struct Case {
    const char* what;
    Instant wake;
  };
  for (Case c :
       {Case{"wake time in the past", {499, 999'999'999}},
        Case{"wake time equal to now", {500, 10}}, Case{"wake time at zero", {0, 0}}}) {
    SCOPED_TRACE(c.what);
    Waiter waiter(control, c.wake);
    EXPECT_TRUE(eventually([&] { return waiter.done(); }, 5s));
    if (!waiter.done()) control.request_stop();  // free the thread
  }

  control.request_stop();
  EXPECT_TRUE(control.stop_requested());
  // Once stopped, even the farthest wake time returns at once, every time.
  for (int i = 0; i < 3; ++i) {
    Waiter waiter(control, {UINT64_MAX, 999'999'999});
    EXPECT_TRUE(eventually([&] { return waiter.done(); }, 5s));
  }
}

TEST(SchedulerControl, BroadcastWithoutStopDoesNotShortenTheWait) {
  ManualClock clock({100, 0});
  SchedulerControl control(clock);
  Waiter waiter(control, {110, 0});

  for (int i = 0; i < 20; ++i) {
    control.wake_waiters();
    std::this_thread::sleep_for(1ms);
  }
  clock.advance(Duration::seconds(9));
  control.wake_waiters();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiter.done()) << "returned before its wake time";
  EXPECT_FALSE(control.stop_requested());

  clock.advance({0, 999'999'999});
  control.wake_waiters();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.done()) << "returned one nanosecond early";

  clock.advance({0, 1});
  control.wake_waiters();
  EXPECT_TRUE(eventually([&] { return waiter.done(); }, 5s));
  if (!waiter.done()) control.request_stop();
}

TEST(SchedulerControl, StopEndsAWaitInProgressWithoutSpinning) {
  struct Case {
    const char* what;
    Instant wake;
  };
  for (Case c : {Case{"one hour ahead", {1'000 + 3'600, 0}},
                 Case{"the largest instant", {UINT64_MAX, 999'999'999}}}) {
    SCOPED_TRACE(c.what);
    ManualClock frozen({1'000, 0});
    CountingClock clock(frozen);
    SchedulerControl control(clock);
    {
      Waiter waiter(control, c.wake);
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(waiter.done());
      // A waiter that sleeps on the condition variable reads the clock a
      // handful of times; one whose relative wait overflowed spins.
      EXPECT_LE(clock.readings(), 5u);
      control.request_stop();
      EXPECT_TRUE(eventually([&] { return waiter.done(); }, 5s));
    }
  }
}

TEST(SchedulerControl, RealClockWaitLastsUntilItsWakeTimeDespiteBroadcasts) {
  SchedulerControl control;  // system clock
  const Clock& clock = system_clock();
  Instant start = clock.monotonic_now();
  Instant wake = *checked_add(start, Duration::millis(150));
  std::atomic<bool> waiting{true};
  std::thread noise([&] {
    while (waiting.load()) {
      control.wake_waiters();
      std::this_thread::sleep_for(2ms);
    }
  });
  control.wait_until(wake);
  waiting.store(false);
  noise.join();
  EXPECT_GE(clock.monotonic_now(), wake);
}

}  // namespace
}  // namespace brisklet
