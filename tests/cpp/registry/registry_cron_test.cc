// Cron jobs in the registry: first tick and advance from the present, the
// next_run_at text, the no-match fallback and overflow. Local time is UTC
// here so that the expected instants are fixed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <numeric>

#include "registry/job.h"
#include "registry/registry.h"
#include "registry/registry_fixtures.h"

namespace brisklet {
namespace {

using test_support::ManualClock;

constexpr Instant kMono{5000, 0};
// 2023-11-14 22:13:20 UTC.
constexpr int64_t kWallSecs = 1'700'000'000;

std::vector<uint32_t> range(uint32_t lo, uint32_t hi) {
  std::vector<uint32_t> v(hi - lo + 1);
  std::iota(v.begin(), v.end(), lo);
  return v;
}

// Minute and hour lists as given; every day of every month.
CronSchedule cron(std::string expression, std::vector<uint32_t> minutes,
                  std::vector<uint32_t> hours) {
  CronSchedule s;
  s.expression = std::move(expression);
  s.minutes = std::move(minutes);
  s.hours = std::move(hours);
  s.days_of_month = range(1, 31);
  s.months = range(1, 12);
  s.days_of_week = range(0, 6);
  return s;
}

CronSchedule hourly() { return cron("0 * * * *", {0}, range(0, 23)); }

CronSchedule february_31st() {
  CronSchedule s = cron("0 0 31 2 *", {0}, {0});
  s.days_of_month = {31};
  s.months = {2};
  s.dom_restricted = true;
  return s;
}

Instant plus(Instant at, Duration d) { return checked_add(at, d).value(); }

class RegistryCronTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  std::string add(const CronSchedule& schedule) {
    Result<std::string> id =
        registry.insert(make_job("c", schedule, JobOptions{}).value(), nullptr);
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.value();
  }
  Job only_job() const { return registry.snapshot_all().at(0); }

  ManualClock clock{kMono, {kWallSecs, 500'000'000}};
  JobRegistry registry{clock};
};

TEST_F(RegistryCronTest, FirstTickIsTheNextMatchingMinute) {
  add(hourly());
  // 22:13:20.5 -> 23:00:00, 2799.5 s ahead on the monotonic clock.
  EXPECT_EQ(only_job().next_run_at, "1700002800");
  EXPECT_EQ(registry.earliest_next_due(), plus(kMono, {2799, 500'000'000}));
}

TEST_F(RegistryCronTest, AdvanceStartsFromThePresentAndMakesNothingUp) {
  const std::string id = add(hourly());
  const Instant due = registry.earliest_next_due().value();
  // The loop wakes three and a half hours late, at 02:30:00.5 the next day.
  clock.advance({2800 + 3 * 3600 + 1800, 0});
  Result<TickResult> tick = registry.take_due_tick(id, due, {});
  ASSERT_TRUE(tick.ok());
  EXPECT_EQ(tick.value().kind, TickKind::kStarted);
  EXPECT_EQ(only_job().next_run_at, std::to_string(1'700'002'800 + 4 * 3600));
  EXPECT_EQ(registry.earliest_next_due(),
            plus(clock.monotonic_now(), {1799, 500'000'000}));
}

TEST_F(RegistryCronTest, TickTakenJustAfterItsMinuteMovesToTheNextMatch) {
  const std::string id = add(hourly());
  clock.set_wall({1'700'002'800, 400'000'000});  // 23:00:00.4
  ASSERT_TRUE(registry.take_due_tick(id, clock.monotonic_now(), {}).ok());
  EXPECT_EQ(only_job().next_run_at, "1700006400");
  EXPECT_EQ(registry.earliest_next_due(),
            plus(clock.monotonic_now(), {3599, 600'000'000}));
}

// The monotonic clock that times a tick may run ahead of the wall clock
// (slewing): taken while the wall clock still reads 22:59:59.9, the 23:00
// tick must not be found, and run, again.
TEST_F(RegistryCronTest, TickTakenWhileTheWallClockLagsIsNotFoundAgain) {
  const std::string id = add(hourly());
  clock.set_monotonic(registry.earliest_next_due().value());
  clock.set_wall({1'700'002'799, 900'000'000});
  Result<TickResult> tick = registry.take_due_tick(id, clock.monotonic_now(), {});
  ASSERT_TRUE(tick.ok());
  EXPECT_EQ(tick.value().kind, TickKind::kStarted);
  EXPECT_EQ(tick.value().tick, 1'700'002'800);
  EXPECT_EQ(only_job().next_run_at, "1700006400");
  EXPECT_EQ(registry.earliest_next_due(),
            plus(clock.monotonic_now(), {3600, 100'000'000}));
}

TEST_F(RegistryCronTest, WallClockBefore1970GivesANegativeText) {
  clock.set_wall({-7201, 500'000'000});  // 1969-12-31 21:59:59.5
  add(hourly());
  EXPECT_EQ(only_job().next_run_at, "-7200");
  EXPECT_EQ(registry.earliest_next_due(), plus(kMono, {0, 500'000'000}));
}

TEST_F(RegistryCronTest, NoMatchFallsBackToAYearLaterWithoutNextRunAt) {
  const std::string id = add(february_31st());
  EXPECT_EQ(only_job().next_run_at, std::nullopt);
  EXPECT_EQ(registry.earliest_next_due(), plus(kMono, Duration::seconds(31'536'000)));

  // A year on the job is looked at again, not run: no minute matched.
  clock.advance(Duration::seconds(31'536'000));
  Result<TickResult> tick = registry.take_due_tick(id, clock.monotonic_now(), {});
  ASSERT_TRUE(tick.ok());
  EXPECT_EQ(tick.value().kind, TickKind::kAbsent);
  EXPECT_EQ(only_job().running, 0u);
  EXPECT_EQ(only_job().next_run_at, std::nullopt);
  EXPECT_EQ(registry.earliest_next_due(),
            plus(clock.monotonic_now(), Duration::seconds(31'536'000)));
}

TEST_F(RegistryCronTest, UnrepresentableTickFailsAndStoresNothing) {
  clock.set_monotonic({UINT64_MAX - 10, 0});
  Result<std::string> id =
      registry.insert(make_job("c", hourly(), JobOptions{}).value(), nullptr);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind, ErrorKind::kInternal);
  EXPECT_EQ(id.error().message, kOverflowMessage);
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(RegistryCronTest, CronAndIntervalJobsShareTheDueIndex) {
  const std::string c = add(hourly());  // due in 2799.5 s
  const std::string i =
      registry.insert(make_job("i", Interval{60}, JobOptions{}).value(), nullptr)
          .value();
  EXPECT_EQ(registry.earliest_next_due(), plus(kMono, Duration::seconds(60)));
  EXPECT_EQ(registry.due_job_ids(plus(kMono, {2799, 500'000'000})),
            (std::vector<std::string>{i, c}));
}

}  // namespace
}  // namespace brisklet
