/*
 * Checks JobRegistry's core bookkeeping against a manual clock, one behaviour per test. Insert
 * places the first tick one period ahead on both the monotonic and the wall reading. take_due_tick
 * then moves each job along its grid, coalesces ticks at the instance limit and counts the
 * deadline from the pass start; when an instant cannot be represented it fails and changes
 * nothing. book_outcome and book_timeouts update counters, stamps and last_error for the ids
 * given, and skip ids no longer registered. Removal and replacing inserts release callbacks once
 * the registry mutex is free, and snapshot_since hands each registration out once per entry
 * number.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "registry/job.h"
#include "registry/registry_fixtures.h"

namespace brisklet {
namespace {

using test_support::ManualClock;
using test_support::ProbeCallback;

// Both readings carry a fraction so tests can see what gets truncated. A 10 s job first falls due
// at {1010, 250'000'000}, while its next_run_at drops the wall's 0.6 s and reads "1700000010".
constexpr Instant kStart{1000, 250'000'000};
constexpr WallTime kWall{1'700'000'000, 600'000'000};
// The tail that every timeout message in these tests ends with.
constexpr char kTimeoutTail[] =
    "; the scheduler stopped waiting on it (the callback may still be running)";

Instant plus(Instant at, Duration d) { return checked_add(at, d).value(); }

// A job named "job" on a fixed interval. The result of make_job is taken with value() unchecked.
Job interval_job(uint64_t period, JobOptions options = {}) {
  return make_job("job", Interval{period}, options).value();
}

class RegistryTest : public ::testing::Test {
 protected:
  // Each job gets a callback with no hook. A failed insert is flagged before value() is taken.
  std::string add(uint64_t period, JobOptions options = {}) {
    Result<std::string> id = registry.insert(interval_job(period, options),
                                             std::make_shared<ProbeCallback>());
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.value();
  }

  // Scans a fresh snapshot_all copy. A missing id is flagged and yields a default Job.
  Job job(const std::string& id) const {
    for (Job& j : registry.snapshot_all()) {
      if (j.id == id) return j;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }

  // Books a tick as the loop would, counting calls of on_started.
  TickKind take(const std::string& id, Instant pass_start) {
    // on_started counts its calls, so tests can check it runs once per started tick and never for
    // a coalesced or absent one.
    Result<TickResult> tick = registry.take_due_tick(
        id, pass_start, [this](const std::optional<Instant>&) { ++started_calls; });
    EXPECT_TRUE(tick.ok()) << tick.error().message;
    // A failed take is flagged and reported as kAbsent, so callers still get a kind.
    return tick.ok() ? tick.value().kind : TickKind::kAbsent;
  }
  // Without an explicit pass start, the present reading is used as the pass start.
  TickKind take(const std::string& id) { return take(id, clock.monotonic_now()); }

  ManualClock clock{kStart, kWall};
  JobRegistry registry{clock};
  int started_calls = 0;
};

TEST_F(RegistryTest, FirstTickComesOnePeriodAfterInsert) {
  const std::string id = add(10);
  const Instant due = plus(kStart, Duration::seconds(10));
  EXPECT_EQ(registry.earliest_next_due(), due);
  EXPECT_EQ(job(id).next_run_at, "1700000010");
  // One nanosecond before the due instant nothing is due; at the instant, exactly this job is.
  EXPECT_TRUE(registry.due_job_ids({due.secs, due.nanos - 1}).empty());
  EXPECT_EQ(registry.due_job_ids(due), std::vector<std::string>{id});
}

TEST(RegistryInsert, NextRunAtIsWallSecondsPlusThePeriod) {
  struct Case {
    WallTime wall;
    uint64_t period;
    const char* text;
  };
  // Wall nanoseconds are dropped, and a negative wall reads as 0 before the period is added. A sum
  // past 64 bits is written out exactly: 1'700'000'000 plus UINT64_MAX - 1000 is
  // 18446744075409550615.
  const Case cases[] = {
      {{1'700'000'000, 999'999'999}, 10, "1700000010"},
      {{0, 0}, 1, "1"},
      {{-5, 0}, 10, "10"},  // a clock before 1970 reads 0
      {{INT64_MIN, 0}, 3, "3"},
      // Far beyond 64 bits of seconds: written out exactly, not wrapped.
      {{1'700'000'000, 0}, UINT64_MAX - 1000, "18446744075409550615"},
  };
  for (const auto& c : cases) {
    ManualClock clock({0, 0}, c.wall);
    JobRegistry registry(clock);
    ASSERT_TRUE(registry.insert(interval_job(c.period), nullptr).ok());
    EXPECT_EQ(registry.snapshot_all().at(0).next_run_at, c.text) << c.period;
  }
}

TEST(RegistryInsert, UnrepresentableFirstTickFailsAndStoresNothing) {
  struct Case {
    Instant now;
    uint64_t period;
    bool fits;
  };
  // The first tick is now plus the period in whole seconds. From 10 s, UINT64_MAX - 10 reaches
  // UINT64_MAX exactly and fits, even with 999'999'999 ns on top, while UINT64_MAX - 9 goes one
  // second past it.
  const Case cases[] = {
      {{10, 0}, UINT64_MAX, false},
      {{10, 0}, UINT64_MAX - 9, false},
      {{10, 0}, UINT64_MAX - 10, true},
      {{10, 999'999'999}, UINT64_MAX - 10, true},
  };
  for (const auto& c : cases) {
    ManualClock clock(c.now, kWall);
    JobRegistry registry(clock);
    bool released = false;
    Result<std::string> id =
        registry.insert(interval_job(c.period),
                        std::make_shared<ProbeCallback>([&] { released = true; }));
    EXPECT_EQ(id.ok(), c.fits) << c.period;
    EXPECT_EQ(registry.size(), c.fits ? 1u : 0u);
    // On failure the error is kInternal with kOverflowMessage, the registry stays empty and the
    // callback is released, so nothing of the job is kept.
    if (c.fits) continue;
    EXPECT_EQ(id.error().kind, ErrorKind::kInternal);
    EXPECT_EQ(id.error().message, kOverflowMessage);
    EXPECT_TRUE(registry.snapshot_all().empty());
    EXPECT_EQ(registry.earliest_next_due(), std::nullopt);
    EXPECT_TRUE(released);
  }
}

TEST(RegistryTakeDueTick, LateLoopSkipsMissedTicksAndKeepsTheGrid) {
  struct Case {
    uint64_t period;
    Duration late;   // how long after the due instant D the loop takes it
    Duration next;   // expected next_due - D
    uint64_t ahead;  // expected next_run_at - wall seconds at the take
  };
  // The next due instant is the first grid point strictly after the take's clock reading. At 35 s
  // late on a 10 s grid, D+10 to D+30 are passed and D+40 is next, 5 s after the wall reading at
  // the take. At 9.999999999 s late, the wall's 0.6 s carries into the next second, so ahead is 0.
  const Case cases[] = {
      {10, Duration::seconds(35), Duration::seconds(40), 5},
      {5, Duration::seconds(12), Duration::seconds(15), 3},
      {10, {}, Duration::seconds(10), 10},
      {10, Duration::seconds(10), Duration::seconds(20), 10},  // strictly after now
      {10, {9, 999'999'999}, Duration::seconds(10), 0},
      {10, {7, 400'000'000}, Duration::seconds(10), 2},
      {1, {3600, 500'000'000}, Duration::seconds(3601), 0},
      {3, Duration::seconds(3'000'000'000), Duration::seconds(3'000'000'003), 3},
  };
  for (const auto& c : cases) {
    ManualClock clock(kStart, kWall);
    JobRegistry registry(clock);
    const std::string id = registry.insert(interval_job(c.period), nullptr).value();
    const Instant due = registry.earliest_next_due().value();
    // Reaching D takes one period from the insert, and the lateness is added on top.
    clock.advance(Duration::seconds(c.period));
    clock.advance(c.late);
    // The pass started at D; the advance reads the clock afresh.
    Result<TickResult> tick = registry.take_due_tick(id, due, {});
    ASSERT_TRUE(tick.ok());
    EXPECT_EQ(tick.value().kind, TickKind::kStarted);
    // Every case starts the tick, and none counts as coalesced, however many grid points were
    // skipped.
    EXPECT_EQ(registry.earliest_next_due(), plus(due, c.next))
        << c.period << "s job, " << c.late.secs << "s late";
    EXPECT_EQ(registry.snapshot_all().at(0).next_run_at,
              std::to_string(clock.wall_now().secs + static_cast<int64_t>(c.ahead)));
    EXPECT_EQ(registry.snapshot_all().at(0).coalesced_count, 0u);
  }
}

TEST_F(RegistryTest, RepeatedLateTicksStayOnTheFirstGrid) {
  const std::string id = add(10);
  const Instant d = registry.earliest_next_due().value();
  // Three seconds late, the next tick is D+10, one period on, not now plus 10.
  clock.set_monotonic(plus(d, Duration::seconds(3)));
  take(id);
  EXPECT_EQ(registry.earliest_next_due(), plus(d, Duration::seconds(10)));
  // At D+34 s and 1 ns, D+20 and D+30 are passed, so the grid moves to D+40.
  clock.set_monotonic(plus(d, {34, 1}));
  take(id);
  EXPECT_EQ(registry.earliest_next_due(), plus(d, Duration::seconds(40)));
}

TEST_F(RegistryTest, AdvanceRestartsFromNowWhenTheGridCannotBeRepresented) {
  const uint64_t half = uint64_t{1} << 63;
  // Inserted at 0, the job first falls due at 2^63 + 10.
  clock.set_monotonic({0, 0});
  // next_due + period overflows, now + period does not.
  const std::string a = add(half + 10);
  clock.set_monotonic({100, 0});
  EXPECT_EQ(take(a), TickKind::kStarted);
  // Restarted from now: 100 s plus the period, not the unreachable 2^64 + 20.
  EXPECT_EQ(registry.earliest_next_due(), (Instant{100 + half + 10, 0}));
}

TEST(RegistryTakeDueTick, CappedCatchUpNeverLeavesADueTimeInThePast) {
  // More than 2^64 - 1 ns behind: the grid step is capped, falls short of
  // now, and the job restarts one period from now rather than firing again
  // on every pass.
  ManualClock clock({0, 500'000'000}, kWall);
  JobRegistry registry(clock);
  const std::string id = registry.insert(interval_job(7), nullptr).value();
  // Now is 10^11 s on, and the job first fell due at 7.5 s. The restart uses now's own
  // nanoseconds, so the next tick is exactly now plus 7 s.
  clock.set_monotonic({100'000'000'003, 0});
  ASSERT_TRUE(registry.take_due_tick(id, {100'000'000'003, 0}, {}).ok());
  EXPECT_EQ(registry.earliest_next_due(), (Instant{100'000'000'010, 0}));
}

TEST_F(RegistryTest, UnrepresentableAdvanceFailsAndChangesNothing) {
  const uint64_t period = UINT64_MAX - 5;
  clock.set_monotonic({0, 0});
  const std::string id = add(period);
  const Job before = job(id);
  // One second past the first tick at UINT64_MAX - 5, both the next grid point and now plus the
  // period pass UINT64_MAX, so the take fails.
  clock.set_monotonic({UINT64_MAX - 4, 0});
  Result<TickResult> tick = registry.take_due_tick(
      id, clock.monotonic_now(),
      [this](const std::optional<Instant>&) { ++started_calls; });
  ASSERT_FALSE(tick.ok());
  EXPECT_EQ(tick.error().kind, ErrorKind::kInternal);
  EXPECT_EQ(tick.error().message, kOverflowMessage);
  // Neither on_started nor any counter moved, and the due instant and listing stay as before.
  EXPECT_EQ(started_calls, 0);
  EXPECT_EQ(registry.earliest_next_due(), (Instant{period, 0}));
  const Job after = job(id);
  EXPECT_EQ(after.running, 0u);
  EXPECT_EQ(after.coalesced_count, 0u);
  EXPECT_EQ(after.next_run_at, before.next_run_at);
}

TEST_F(RegistryTest, TickAtTheInstanceLimitIsCoalescedButStillAdvances) {
  // The registry is shared across both limits. Each round removes its job at the end and resets
  // started_calls.
  for (uint32_t limit : {1u, 3u}) {
    JobOptions options;
    options.max_instances = limit;
    const std::string id = add(10, options);
    started_calls = 0;
    Instant due = registry.earliest_next_due().value();
    for (uint32_t i = 0; i < limit; ++i) {
      clock.set_monotonic(due);
      EXPECT_EQ(take(id), TickKind::kStarted);
      due = plus(due, Duration::seconds(10));
    }
    clock.set_monotonic(due);
    // One tick past the limit is coalesced: it is counted, on_started is not called, and the grid
    // still moves on 10 s.
    EXPECT_EQ(take(id), TickKind::kCoalesced);
    EXPECT_EQ(started_calls, static_cast<int>(limit));
    Job j = job(id);
    EXPECT_EQ(j.coalesced_count, 1u);
    EXPECT_EQ(j.running, limit);
    EXPECT_EQ(registry.due_job_ids(due), std::vector<std::string>{}) << "tick consumed";
    EXPECT_EQ(registry.earliest_next_due(), plus(due, Duration::seconds(10)));

    // One finished execution frees one slot.
    registry.book_outcome(id, std::nullopt);
    clock.set_monotonic(plus(due, Duration::seconds(10)));
    EXPECT_EQ(take(id), TickKind::kStarted);
    EXPECT_EQ(job(id).running, limit);
    ASSERT_TRUE(registry.remove(id));
  }
}

TEST(RegistryTakeDueTick, DeadlineCountsFromThePassStartAndSaturates) {
  struct Case {
    std::optional<Duration> timeout;
    std::optional<Instant> deadline;  // for a pass that started at {500, 0}
  };
  // The job is due at 500 and the pass started there, while the clock reads 500.7 s. Deadlines
  // count from the pass start, so a 1.5 s timeout gives 501.5 s. Sums past the largest Instant
  // saturate at {UINT64_MAX, 999'999'999}.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {Duration{1, 500'000'000}, Instant{501, 500'000'000}},
      {Duration{0, 1}, Instant{500, 1}},
      {Duration{UINT64_MAX - 500, 999'999'999}, Instant{UINT64_MAX, 999'999'999}},
      // Too long to add: the deadline saturates instead of failing the loop.
      {Duration{UINT64_MAX, 0}, Instant{UINT64_MAX, 999'999'999}},
      {Duration{UINT64_MAX, 999'999'999}, Instant{UINT64_MAX, 999'999'999}},
  };
  for (const auto& c : cases) {
    ManualClock clock({490, 0}, kWall);
    JobRegistry registry(clock);
    JobOptions options;
    options.timeout = c.timeout;
    const std::string id = registry.insert(interval_job(10, options), nullptr).value();
    clock.set_monotonic({500, 700'000'000});  // the clock has moved past the pass start
    std::vector<std::optional<Instant>> seen;
    Result<TickResult> tick = registry.take_due_tick(
        id, {500, 0}, [&](const std::optional<Instant>& d) { seen.push_back(d); });
    ASSERT_TRUE(tick.ok());
    EXPECT_EQ(tick.value().kind, TickKind::kStarted);
    EXPECT_EQ(tick.value().deadline, c.deadline);
    // on_started is called once and sees the same deadline the result carries.
    EXPECT_EQ(seen, std::vector<std::optional<Instant>>{c.deadline});
  }
}

TEST_F(RegistryTest, StartThatCannotBeRecordedIsUndone) {
  const std::string id = add(10);
  // A throwing on_started is a start that could not be recorded, and the throw passes out of
  // take_due_tick.
  auto refuse = [](const std::optional<Instant>&) { throw std::runtime_error("full"); };
  EXPECT_THROW((void)registry.take_due_tick(id, clock.monotonic_now(), refuse),
               std::runtime_error);
  EXPECT_EQ(job(id).running, 0u);  // no execution will ever book it back
  // Later takes are not held back, and the next start is counted normally.
  EXPECT_EQ(take(id), TickKind::kStarted);
  EXPECT_EQ(job(id).running, 1u);
}

TEST_F(RegistryTest, UnknownJobsAreAbsentEverywhere) {
  const std::string on = add(5);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.earliest_next_due(), plus(kStart, Duration::seconds(5)));
  // A pass at the largest instant lists every job that is due.
  EXPECT_EQ(registry.due_job_ids({UINT64_MAX, 0}), std::vector<std::string>{on});
  EXPECT_EQ(take("no-such-job"), TickKind::kAbsent);
  EXPECT_EQ(started_calls, 0);
  ASSERT_TRUE(registry.remove(on));
  // Once removed, the id is absent and no due instant is left in the index.
  EXPECT_EQ(take(on), TickKind::kAbsent);
  EXPECT_EQ(registry.earliest_next_due(), std::nullopt);
}

TEST_F(RegistryTest, TwoFailuresThenASuccess) {
  const std::string id = add(1);
  const struct {
    std::optional<std::string> error;
    int64_t wall_secs;
  } steps[] = {{"boom 1", 2'000'000'001},
               {"boom 2", 2'000'000'002},
               {std::nullopt, 2'000'000'003}};
  for (const auto& step : steps) {
    // Each take starts an execution, then the outcome is booked at a new wall second. last_run_at
    // keeps the whole seconds of that booking's wall reading.
    take(id);
    clock.set_wall({step.wall_secs, 999'999'999});
    registry.book_outcome(id, step.error);
    Job j = job(id);
    EXPECT_EQ(j.last_error, step.error);
    EXPECT_EQ(j.last_run_at, std::to_string(step.wall_secs));
    EXPECT_EQ(j.running, 0u);
  }
  Job j = job(id);
  // Failures count as errors, and only the success counts as a run.
  EXPECT_EQ(j.error_count, 2u);
  EXPECT_EQ(j.run_count, 1u);
}

TEST_F(RegistryTest, OutcomeAtZeroRunningKeepsZeroAndPre1970StampsZero) {
  const std::string id = add(1);
  clock.set_wall({-42, 0});
  // No take came first, so running is already 0 and stays there, while the outcome still counts as
  // a run.
  registry.book_outcome(id, std::nullopt);
  registry.book_timeouts({id});
  Job j = job(id);
  EXPECT_EQ(j.running, 0u);
  EXPECT_EQ(j.run_count, 1u);
  EXPECT_EQ(j.timeout_count, 1u);
  // A wall reading before 1970 stamps "0".
  EXPECT_EQ(j.last_run_at, "0");
}

TEST_F(RegistryTest, TimeoutFreesTheSlotAndLeavesLastRunAtAlone) {
  JobOptions options;
  options.timeout = Duration{1, 500'000'000};
  options.max_instances = 2;
  const std::string id = add(1, options);
  take(id);
  // The wall has not moved, so the stamp is kWall's whole seconds.
  registry.book_outcome(id, std::nullopt);  // stamps last_run_at
  const std::optional<std::string> stamped = job(id).last_run_at;
  ASSERT_EQ(stamped, "1700000000");

  take(id);
  take(id);
  ASSERT_EQ(job(id).running, 2u);
  // Time passes before the sweep, yet the timeouts below leave last_run_at at the earlier stamp.
  clock.advance(Duration::seconds(100));
  // Unknown ids are skipped; one id twice is two executions.
  registry.book_timeouts({"gone", id, id});
  Job j = job(id);
  EXPECT_EQ(j.running, 0u);
  EXPECT_EQ(j.timeout_count, 2u);
  // Each timeout also counts as an error, and run_count keeps the one success.
  EXPECT_EQ(j.error_count, 2u);
  EXPECT_EQ(j.run_count, 1u);
  EXPECT_EQ(j.last_run_at, stamped);
  // The message quotes the job's timeout as duration text, so 1.5 s reads "1.5s".
  EXPECT_EQ(j.last_error,
            std::string("execution exceeded its timeout of 1.5s") + kTimeoutTail);
}

TEST_F(RegistryTest, TimeoutMessageUsesTheDurationText) {
  const std::pair<Duration, const char*> cases[] = {
      {Duration::seconds(2), "2s"},
      {Duration::millis(250), "250ms"},
      {{0, 40'000}, "40\u00b5s"},
  };
  // One job per timeout. Whole seconds, milliseconds and microseconds each keep their own unit in
  // the text.
  for (const auto& [timeout, text] : cases) {
    JobOptions options;
    options.timeout = timeout;
    const std::string id = add(1, options);
    take(id);
    registry.book_timeouts({id});
    EXPECT_EQ(job(id).last_error,
              std::string("execution exceeded its timeout of ") + text + kTimeoutTail);
  }
}

TEST_F(RegistryTest, TimeoutBookedAfterTheJobLostItsTimeoutStillFreesNothingTwice) {
  // Replaced under the same id by a job without a timeout while the old
  // execution was in flight: the late sweep still books it, with no limit
  // to quote, and running stays at the new job's 0.
  JobOptions options;
  options.timeout = Duration::seconds(2);
  const std::string id = add(1, options);
  take(id);
  Job plain = interval_job(1);
  plain.id = id;
  // The replacement keeps the id and starts with running 0. The old execution still in flight is
  // swept below.
  ASSERT_TRUE(registry.insert(plain, nullptr).ok());
  registry.book_timeouts({id});
  Job j = job(id);
  EXPECT_EQ(j.running, 0u);
  EXPECT_EQ(j.timeout_count, 1u);
  EXPECT_EQ(j.last_error, std::string("execution exceeded its timeout") + kTimeoutTail);
}

TEST_F(RegistryTest, NothingChangesForARemovedJob) {
  const std::string id = add(1);
  take(id);
  ASSERT_TRUE(registry.remove(id));
  // A second remove reports false, and every later call on the id changes nothing and finds
  // nothing.
  EXPECT_FALSE(registry.remove(id));
  registry.book_outcome(id, "late");
  registry.book_timeouts({id});
  EXPECT_EQ(take(id), TickKind::kAbsent);
  EXPECT_EQ(registry.run_parameters(id), std::nullopt);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_TRUE(registry.snapshot_all().empty());
  EXPECT_TRUE(registry.due_job_ids({UINT64_MAX, 0}).empty());
}

TEST_F(RegistryTest, RunParametersHandOutTheCallbackAndRetryOptions) {
  JobOptions options;
  options.max_retries = 4;
  options.retry_backoff = {1, 250'000'000};
  auto callback = std::make_shared<ProbeCallback>();
  const std::string id = registry.insert(interval_job(1, options), callback).value();
  std::optional<RunParameters> params = registry.run_parameters(id);
  ASSERT_TRUE(params);
  // The parameters hold the same callback object the insert was given.
  EXPECT_EQ(params->callback, callback);
  EXPECT_EQ(params->max_retries, 4u);
  EXPECT_EQ(params->retry_backoff, (Duration{1, 250'000'000}));
  callback.reset();
  // A worker's reference outlives the job's removal.
  ASSERT_TRUE(registry.remove(id));
  // With the test's copy and the registry's reference both gone, only the parameters keep the
  // callback.
  EXPECT_EQ(params->callback.use_count(), 1);
}

// A callback whose destructor checks, from another thread, that the registry
// mutex is free: a destructor that ran under the mutex would see the probe
// thread blocked.
class ReleaseProbe {
 public:
  // The registry must outlive the probe, whose thread calls into it.
  explicit ReleaseProbe(const JobRegistry& registry) : registry_(registry) {}
  // Joins the thread the destroy hook started, if the hook ran.
  ~ReleaseProbe() {
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<Callback> callback() {
    // The hook records the destruction, then starts a thread that calls size() and signals when it
    // returns. lock_was_free is true only if that signal comes within 5 s.
    return std::make_shared<ProbeCallback>([this] {
      destroyed_ = true;
      thread_ = std::thread([this] {
        (void)registry_.size();
        std::lock_guard lock(mutex_);
        probe_done_ = true;
        cv_.notify_all();
      });
      std::unique_lock lock(mutex_);
      lock_was_free_ =
          cv_.wait_for(lock, std::chrono::seconds(5), [this] { return probe_done_; });
    });
  }
  bool destroyed() const { return destroyed_; }
  bool lock_was_free() const { return lock_was_free_; }

 private:
  const JobRegistry& registry_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool probe_done_ = false;
  bool destroyed_ = false;
  bool lock_was_free_ = false;
};

TEST_F(RegistryTest, RemoveReleasesTheCallbackAfterTheMutex) {
  ReleaseProbe probe(registry);
  const std::string id = registry.insert(interval_job(1), probe.callback()).value();
  // Removal drops the registry's only reference, so the destroy hook runs before remove returns.
  ASSERT_TRUE(registry.remove(id));
  EXPECT_TRUE(probe.destroyed());
  EXPECT_TRUE(probe.lock_was_free());
}

TEST_F(RegistryTest, ReplacingInsertReleasesTheOldCallbackAfterTheMutex) {
  ReleaseProbe probe(registry);
  Job first = interval_job(1);
  first.name = "first";
  const std::string id = registry.insert(first, probe.callback()).value();
  // A take and a failed outcome give the old entry progress that the replacement must not inherit.
  take(id);
  registry.book_outcome(id, "failed");

  Job second = interval_job(7);
  second.id = id;
  second.name = "second";
  auto replacement = std::make_shared<ProbeCallback>();
  // The insert returns the same id, and by then the old callback has been released.
  ASSERT_EQ(registry.insert(second, replacement).value(), id);
  EXPECT_TRUE(probe.destroyed());
  EXPECT_TRUE(probe.lock_was_free());

  EXPECT_EQ(registry.size(), 1u);
  Job j = job(id);
  EXPECT_EQ(j.name, "second");
  EXPECT_EQ(j.error_count, 0u);
  EXPECT_EQ(registry.run_parameters(id)->callback, replacement);
  // The old entry's index position is gone too.
  EXPECT_EQ(registry.due_job_ids({UINT64_MAX, 0}), std::vector<std::string>{id});
  // The new 7 s period counts from kStart, since the clock has not moved.
  EXPECT_EQ(registry.earliest_next_due(), plus(kStart, Duration::seconds(7)));
}

TEST_F(RegistryTest, SnapshotCopiesEveryJob) {
  std::set<std::string> ids;
  // Periods 1 to 50 give fifty jobs, each with its own id.
  for (uint64_t p = 1; p <= 50; ++p) ids.insert(add(p));
  std::set<std::string> seen;
  for (const Job& j : registry.snapshot_all()) seen.insert(j.id);
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(registry.size(), 50u);
}

// A caller that keeps what never changes gets each entry's registration
// once: on the first listing after its insert, and again only under the new
// number a replacing insert gives it.
TEST_F(RegistryTest, SnapshotSinceGivesEachRegistrationOnce) {
  JobOptions tuned;
  tuned.max_retries = 3;
  tuned.retry_backoff = Duration::millis(250);
  tuned.timeout = Duration::seconds(9);
  tuned.max_instances = 2;
  Job keyed = make_job("keyed", Interval{7}, tuned).value();
  keyed.key = "nightly";
  const std::string a = add(5);
  const std::string b = registry.insert(keyed, nullptr).value();

  // From entry 0 nothing has been seen, so both jobs come as unseen registrations together with
  // their progress.
  JobListing first = registry.snapshot_since(0);
  EXPECT_TRUE(first.seen.empty());
  ASSERT_EQ(first.unseen.size(), 2u);
  std::map<std::string, uint64_t> entry_of;  // by id
  for (const JobListing::Unseen& u : first.unseen) {
    entry_of[u.registration.id] = u.entry;
    // Entry numbers handed out lie below next_entry, which the caller passes back next time.
    EXPECT_LT(u.entry, first.next_entry);
    const JobRegistration& r = u.registration;
    if (r.id == a) {
      EXPECT_EQ(r.name, "job");
      EXPECT_EQ(r.schedule, "every 5s");
      EXPECT_EQ(r.options.max_retries, 0u);
      EXPECT_EQ(r.options.retry_backoff, JobOptions{}.retry_backoff);
      EXPECT_EQ(r.options.timeout, std::nullopt);
      EXPECT_EQ(r.options.max_instances, 1u);
      EXPECT_EQ(r.key, std::nullopt);
    } else {
      EXPECT_EQ(r.id, b);
      EXPECT_EQ(r.name, "keyed");
      EXPECT_EQ(r.schedule, "every 7s");
      EXPECT_EQ(r.options.max_retries, 3u);
      EXPECT_EQ(r.options.retry_backoff, Duration::millis(250));
      EXPECT_EQ(r.options.timeout, Duration::seconds(9));
      EXPECT_EQ(r.options.max_instances, 2u);
      EXPECT_EQ(r.key, "nightly");
    }
    EXPECT_EQ(u.progress.next_run_at, job(r.id).next_run_at);
  }
  ASSERT_EQ(entry_of.size(), 2u);

  // Progress moves on, one job goes, one comes.
  take(a);
  clock.set_wall({2'000'000'001, 0});
  registry.book_outcome(a, "boom");
  ASSERT_TRUE(registry.remove(b));
  const std::string c = add(9);

  // Since first.next_entry, a appears only as progress under its old entry, b is gone and not
  // listed, and c is new and unseen.
  JobListing second = registry.snapshot_since(first.next_entry);
  ASSERT_EQ(second.seen.size(), 1u);
  EXPECT_EQ(second.seen[0].entry, entry_of[a]);
  const JobProgress& progress = second.seen[0].progress;
  EXPECT_EQ(progress.error_count, 1u);
  // The failed outcome counts as an error, not a run.
  EXPECT_EQ(progress.run_count, 0u);
  EXPECT_EQ(progress.last_error, "boom");
  EXPECT_EQ(progress.last_run_at, "2000000001");
  EXPECT_EQ(progress.next_run_at, job(a).next_run_at);
  ASSERT_EQ(second.unseen.size(), 1u);
  EXPECT_EQ(second.unseen[0].registration.id, c);
  EXPECT_GE(second.unseen[0].entry, first.next_entry);
  EXPECT_LT(second.unseen[0].entry, second.next_entry);

  // Replaced under its own id: a new number, so the new record is given.
  Job again = interval_job(11);
  again.id = a;
  again.name = "again";
  ASSERT_EQ(registry.insert(again, nullptr).value(), a);
  JobListing third = registry.snapshot_since(second.next_entry);
  ASSERT_EQ(third.seen.size(), 1u);
  // c, unseen last time, is now seen under the entry it was given then.
  EXPECT_EQ(third.seen[0].entry, second.unseen[0].entry);
  ASSERT_EQ(third.unseen.size(), 1u);
  EXPECT_EQ(third.unseen[0].registration.id, a);
  EXPECT_EQ(third.unseen[0].registration.name, "again");
  EXPECT_EQ(third.unseen[0].registration.schedule, "every 11s");
  // The replaced job's progress starts over.
  EXPECT_EQ(third.unseen[0].progress.error_count, 0u);
  EXPECT_GE(third.unseen[0].entry, second.next_entry);

  // Nothing changed: nothing but progress.
  JobListing fourth = registry.snapshot_since(third.next_entry);
  EXPECT_EQ(fourth.seen.size(), 2u);
  EXPECT_TRUE(fourth.unseen.empty());
  // No new registration was issued, so next_entry does not move.
  EXPECT_EQ(fourth.next_entry, third.next_entry);
}

}  // namespace
}  // namespace brisklet
