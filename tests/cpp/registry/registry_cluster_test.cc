// What the registry does for a cluster's replicas: keyed interval jobs tick
// on a grid anchored to the Unix epoch, each tick carries its identity, keys
// are unique, and an execution another replica claimed is booked as such.
// Also the next_run_at text of a plain interval job with a fractional phase.
#include <gtest/gtest.h>

#include "registry/job.h"
#include "registry/registry.h"
#include "registry/registry_fixtures.h"

namespace brisklet {
namespace {

using test_support::ManualClock;

Instant plus(Instant at, Duration d) { return checked_add(at, d).value(); }

Job keyed_interval(uint64_t period, std::string key) {
  Job job = make_job("job", Interval{period}, JobOptions{}).value();
  job.key = std::move(key);
  return job;
}

Job only_job(const JobRegistry& registry) { return registry.snapshot_all().at(0); }

// Replicas started at different moments, on different monotonic clocks,
// agree on every tick: the multiples of the period in Unix seconds.
TEST(KeyedInterval, TicksOnTheEpochGridWhateverTheStart) {
  struct Replica {
    Instant mono;
    WallTime wall;
  };
  const Replica replicas[] = {
      {{1000, 0}, {1'700'000'000, 600'000'000}},
      {{77, 123}, {1'700'000'003, 0}},
      {{5, 999'999'999}, {1'700'000'006, 999'999'999}},
  };
  for (const Replica& r : replicas) {
    SCOPED_TRACE(r.wall.secs);
    ManualClock clock(r.mono, r.wall);
    JobRegistry registry(clock);
    const std::string id = registry.insert(keyed_interval(7, "k"), nullptr).value();
    // 1700000001 is the first multiple of 7 after each start but the last.
    const int64_t first = r.wall.secs < 1'700'000'001 ? 1'700'000'001 : 1'700'000'008;
    EXPECT_EQ(only_job(registry).next_run_at, std::to_string(first));
    const Duration ahead =
        saturating_sub(Instant{static_cast<uint64_t>(first), 0},
                       Instant{static_cast<uint64_t>(r.wall.secs), r.wall.nanos});
    EXPECT_EQ(registry.earliest_next_due(), plus(r.mono, ahead));

    for (int64_t expected = first; expected < first + 3 * 7; expected += 7) {
      clock.set_monotonic(*registry.earliest_next_due());
      clock.set_wall({expected, 0});
      Result<TickResult> tick = registry.take_due_tick(id, clock.monotonic_now(), {});
      ASSERT_TRUE(tick.ok());
      EXPECT_EQ(tick.value().kind, TickKind::kStarted);
      EXPECT_EQ(tick.value().tick, expected);
      registry.book_outcome(id, std::nullopt);
    }
  }
}

// The tick just taken is never found again, even when the wall clock reads
// a little before it (it runs slow against the monotonic clock that timed
// the tick): no tick runs twice.
TEST(KeyedInterval, NextTickIsAfterTheOneTakenWhenTheWallClockLags) {
  ManualClock clock({1000, 0}, {1'700'000'000, 0});
  JobRegistry registry(clock);
  const std::string id = registry.insert(keyed_interval(5, "k"), nullptr).value();
  clock.set_monotonic(*registry.earliest_next_due());
  clock.set_wall({1'700'000'004, 998'000'000});  // 2 ms short of the tick
  Result<TickResult> tick = registry.take_due_tick(id, clock.monotonic_now(), {});
  ASSERT_TRUE(tick.ok());
  EXPECT_EQ(tick.value().tick, 1'700'000'005);
  EXPECT_EQ(only_job(registry).next_run_at, "1700000010");
  EXPECT_EQ(registry.earliest_next_due(),
            plus(clock.monotonic_now(), Duration{5, 2'000'000}));
}

TEST(JobKeys, AreUniqueWithinARegistry) {
  ManualClock clock;
  JobRegistry registry(clock);
  const std::string first =
      registry.insert(keyed_interval(5, "report"), nullptr).value();
  Result<std::string> twin = registry.insert(keyed_interval(60, "report"), nullptr);
  ASSERT_FALSE(twin.ok());
  EXPECT_EQ(twin.error().kind, ErrorKind::kInvalidValue);
  EXPECT_EQ(twin.error().message,
            "a job with key 'report' is already registered; give each job of a cluster "
            "its own key= (the replicas run each key's ticks once)");
  EXPECT_EQ(registry.size(), 1u);
  // Unkeyed jobs and other keys are unaffected; a removed key is free again.
  EXPECT_TRUE(
      registry.insert(make_job("plain", Interval{5}, {}).value(), nullptr).ok());
  EXPECT_TRUE(registry.insert(keyed_interval(5, "other"), nullptr).ok());
  ASSERT_TRUE(registry.remove(first));
  EXPECT_TRUE(registry.insert(keyed_interval(5, "report"), nullptr).ok());
  EXPECT_EQ(registry.remove_all().size(), 3u);
  EXPECT_TRUE(registry.insert(keyed_interval(5, "report"), nullptr).ok());
}

TEST(JobKeys, SkippedExecutionsAreCountedNotRun) {
  const struct {
    SkipReason reason;
    uint64_t claimed_elsewhere;
    uint64_t coalesced;
  } cases[] = {{SkipReason::kClaimedElsewhere, 1, 0}, {SkipReason::kCoalesced, 0, 1}};
  for (const auto& c : cases) {
    ManualClock clock;
    JobRegistry registry(clock);
    const std::string id = registry.insert(keyed_interval(1, "k"), nullptr).value();
    clock.set_monotonic(*registry.earliest_next_due());
    ASSERT_EQ(registry.take_due_tick(id, clock.monotonic_now(), {}).value().kind,
              TickKind::kStarted);
    registry.book_skipped(id, c.reason);
    const Job job = only_job(registry);
    EXPECT_EQ(job.running, 0u);
    EXPECT_EQ(job.claimed_elsewhere_count, c.claimed_elsewhere);
    EXPECT_EQ(job.coalesced_count, c.coalesced);
    EXPECT_EQ(job.run_count + job.error_count, 0u);
    EXPECT_EQ(job.last_run_at, std::nullopt);
  }
}

// A plain interval job keeps its monotonic grid, whose phase within the
// second is whatever it was at registration. next_run_at names the second
// the next tick falls in, never the one before: a tick at .005 taken 3 ms
// late used to show the second of the tick just run.
TEST(PlainInterval, NextRunAtIsTheSecondOfTheNextTick) {
  ManualClock clock({1000, 0}, {1'000'000, 5'000'000});  // wall 1000000.005
  JobRegistry registry(clock);
  const std::string id =
      registry.insert(make_job("job", Interval{1}, {}).value(), nullptr).value();
  EXPECT_EQ(only_job(registry).next_run_at, "1000001");
  clock.advance(Duration{1, 3'000'000});  // wall 1000001.008, 3 ms late
  Result<TickResult> tick = registry.take_due_tick(id, clock.monotonic_now(), {});
  ASSERT_TRUE(tick.ok());
  EXPECT_EQ(tick.value().tick, std::nullopt) << "a plain grid has no wall identity";
  // Next tick at 1000002.005.
  EXPECT_EQ(only_job(registry).next_run_at, "1000002");
}

}  // namespace
}  // namespace brisklet
