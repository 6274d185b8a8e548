// The executor's side of managing jobs: runs asked for outside the
// schedule, the nudge that ends the loop's wait, and a bounded shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "executor/control.h"
#include "executor/executor_fixtures.h"
#include "executor/runtime.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;
using test_support::CountingHooks;
using test_support::eventually;
using test_support::Gate;
using test_support::Harness;
using test_support::lend;
using test_support::ManualClock;

TEST(SchedulerControl, ANudgeEndsOnlyTheLoopsWait) {
  ManualClock clock({100, 0});
  SchedulerControl control(clock);
  std::atomic<bool> pass_done{false}, retry_done{false};
  std::thread pass([&] {
    control.wait_for_pass({200, 0});
    pass_done = true;
  });
  std::thread retry([&] {
    control.wait_until({200, 0});
    retry_done = true;
  });
  ASSERT_TRUE(eventually([&] { return control.sleepers() == 2; }));
  control.nudge_loop();
  EXPECT_TRUE(eventually([&] { return pass_done.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(retry_done.load()) << "a retry wait ended on a nudge";
  control.request_stop();
  pass.join();
  retry.join();

  // A nudge given before the wait ends the next one, once.
  SchedulerControl early(clock);
  early.nudge_loop();
  early.wait_for_pass({200, 0});  // returns at once
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    early.wait_for_pass({200, 0});
    second_done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_done.load());
  early.request_stop();
  second.join();
}

TEST(Loop, ARequestedRunStartsWithoutWaitingForADueTick) {
  Harness h;
  CountingHooks hooks;
  auto runtime = SchedulerRuntime::create(h.shared(), 1);
  const std::string id = h.add_job(h.callback());  // due in a second of the frozen clock
  ASSERT_TRUE(h.registry->request_run(id));  // before the loop starts
  ASSERT_TRUE(runtime->start_background(lend(hooks)).ok());
  EXPECT_TRUE(eventually([&] { return h.job(id)->run_count == 1; }));
  ASSERT_TRUE(h.registry->request_run(id));
  h.control->nudge_loop();
  EXPECT_TRUE(eventually([&] { return h.job(id)->run_count == 2; }));
  EXPECT_EQ(h.job(id)->next_run_at, "1700000001");  // the schedule did not move
  EXPECT_TRUE(runtime->shutdown().ok());
}

TEST(SchedulerRuntime, ABoundedShutdownGivesUpAndALaterOneCollects) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "timeout" : "wait=false");
    Harness h;
    CountingHooks hooks;
    auto runtime = SchedulerRuntime::create(h.shared(), 1);
    auto cb = h.callback();
    auto gate = std::make_shared<Gate>();
    cb->gate = gate;
    const std::string id = h.add_job(cb);
    ASSERT_TRUE(h.registry->request_run(id));
    ASSERT_TRUE(runtime->start_background(lend(hooks)).ok());
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));

    // The bound is read on the scheduler's clock, which only the test moves.
    bool gave_up = false;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      EXPECT_TRUE(runtime->shutdown(wait, Duration::millis(100), &gave_up).ok());
      returned = true;
    });
    if (wait) {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(returned.load()) << "returned before its bound";
      h.advance(Duration::millis(100));
    }
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
    caller.join();
    EXPECT_EQ(gave_up, wait);  // wait=false does not wait at all
    EXPECT_TRUE(h.control->stop_requested());
    EXPECT_EQ(h.job(id)->running, 1u);

    gate->open();
    EXPECT_TRUE(runtime->shutdown().ok());
    EXPECT_EQ(h.job(id)->run_count, 1u);
    EXPECT_EQ(hooks.exits.load(), 1);
  }
}

TEST(SchedulerRuntime, ABoundedShutdownReturnsOnceTheLoopHasEnded) {
  Harness h;
  CountingHooks hooks;
  auto runtime = SchedulerRuntime::create(h.shared(), 1);
  ASSERT_TRUE(runtime->start_background(lend(hooks)).ok());
  ASSERT_TRUE(eventually([&] { return hooks.starts.load() == 1; }));
  bool gave_up = false;
  EXPECT_TRUE(runtime->shutdown(true, Duration::seconds(30), &gave_up).ok());
  EXPECT_FALSE(gave_up);
  EXPECT_EQ(hooks.exits.load(), 1);
}

}  // namespace
}  // namespace brisklet
