// Managing registered jobs: pause and resume, a new schedule, runs asked
// for outside the schedule, one-off jobs, jitter and outcome events.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "registry/job.h"
#include "registry/registry.h"
#include "registry/registry_fixtures.h"

namespace brisklet {
namespace {

using test_support::ManualClock;
using test_support::ProbeCallback;

// The fixture clock starts here on both readings. Wall seconds feed next_run_at, so a 10 s
// interval inserted at the start reads "1700000010".
constexpr Instant kStart{1000, 0};
constexpr WallTime kWall{1'700'000'000, 0};

// Takes value() of checked_add without checking it, so callers pass only sums that fit.
Instant plus(Instant at, Duration d) { return checked_add(at, d).value(); }

// Each options helper starts from defaults and sets one field, so a test varies only what it
// names.
JobOptions with_retries(uint32_t n) {
  JobOptions options;
  options.max_retries = n;
  return options;
}

JobOptions with_jitter(Duration jitter) {
  JobOptions options;
  options.jitter = jitter;
  return options;
}

// Keeps every event it is given.
class Sink final : public OutcomeSink {
 public:
  // Appends rather than replaces, so got keeps every delivery in arrival order across passes.
  void deliver(std::vector<OutcomeEvent> events) override {
    for (OutcomeEvent& e : events) got.push_back(std::move(e));
  }
  std::vector<OutcomeEvent> got;
};

class ManageTest : public ::testing::Test {
 protected:
  // Each callback bumps released when it is destroyed, so tests can see when the registry lets go
  // of it. A failed insert is flagged before value() is taken.
  std::string add(Schedule schedule, JobOptions options = {}) {
    Result<std::string> id = registry.insert(
        make_job("job", std::move(schedule), options).value(),
        std::make_shared<ProbeCallback>([this] { ++released; }));
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.value();
  }

  // Rebuilds a Job from snapshot_one, taking the progress fields from the pair's second. The
  // registration's schedule text goes into name. An unknown id is flagged and yields a default
  // Job.
  Job job(const std::string& id) const {
    auto one = registry.snapshot_one(id);
    EXPECT_TRUE(one.has_value()) << "no job " << id;
    Job j;
    if (!one) return j;
    j.enabled = one->second.enabled;
    j.running = one->second.running;
    j.run_count = one->second.run_count;
    j.coalesced_count = one->second.coalesced_count;
    j.next_run_at = one->second.next_run_at;
    j.name = one->first.schedule;  // the schedule text, for the tests below
    return j;
  }

  // The loop's pass: takes every due tick, then every requested run.
  std::vector<TickKind> pass() {
    std::vector<TickKind> kinds;
    // One reading serves the whole pass and is the pass start for every take.
    const Instant now = clock.monotonic_now();
    for (const std::string& id : registry.due_job_ids(now)) {
      kinds.push_back(registry.take_due_tick(id, now, nullptr).value().kind);
    }
    // Requests are drained after the ticks, so within one pass the tick kinds come before the
    // request kinds.
    if (registry.has_run_requests()) {
      for (const std::string& id : registry.take_run_requests()) {
        kinds.push_back(registry.take_requested_run(id, now, nullptr).kind);
      }
    }
    // Events queued during the pass reach the sink only here, after every take has returned.
    registry.deliver_events();
    return kinds;
  }

  // Books one execution of id as run once, handed out at the current reading. A null error counts
  // as success.
  void finish(const std::string& id, std::optional<std::string> error = std::nullopt) {
    FinishedExecution done{id, FinishedExecution::Kind::kRan, std::move(error)};
    done.attempts = 1;
    done.handed_out = clock.monotonic_now();
    registry.book_finished({done});
  }

  ManualClock clock{kStart, kWall};
  JobRegistry registry{clock};
  int released = 0;
};

TEST_F(ManageTest, APausedJobIsNeverDueAndResumesOnAFreshPeriod) {
  const std::string id = add(Interval{10});
  EXPECT_TRUE(registry.pause(id));
  EXPECT_TRUE(registry.pause(id));  // idempotent
  EXPECT_FALSE(job(id).enabled);
  EXPECT_EQ(job(id).next_run_at, std::nullopt);
  EXPECT_EQ(registry.earliest_next_due(), std::nullopt);
  // Three and a half periods pass while paused, and the pass finds nothing due.
  clock.advance(Duration::seconds(35));
  EXPECT_TRUE(pass().empty());

  ASSERT_TRUE(registry.resume(id).value());
  ASSERT_TRUE(registry.resume(id).value());  // idempotent: the same first tick
  EXPECT_TRUE(job(id).enabled);
  // From now, not from the grid: the three ticks missed are not made up.
  EXPECT_EQ(registry.earliest_next_due(), plus(clock.monotonic_now(), Duration::seconds(10)));
  // The wall reading moved with the clock to 1700000035, so the first tick after resume lands at
  // 1700000045.
  EXPECT_EQ(job(id).next_run_at, "1700000045");
  EXPECT_TRUE(pass().empty());
}

TEST_F(ManageTest, UnknownIdsChangeNothing) {
  const std::string id = add(Interval{10});
  EXPECT_FALSE(registry.pause("nope"));
  EXPECT_FALSE(registry.resume("nope").value());
  EXPECT_FALSE(registry.replace_schedule("nope", Interval{5}).value());
  EXPECT_FALSE(registry.request_run("nope"));
  EXPECT_FALSE(registry.snapshot_one("nope").has_value());
  EXPECT_FALSE(registry.has_run_requests());
  // The existing job keeps the first tick its insert gave it: kStart plus 10 s.
  EXPECT_EQ(registry.earliest_next_due(), plus(kStart, Duration::seconds(10)));
  EXPECT_EQ(job(id).name, "every 10s");
}

TEST_F(ManageTest, ATickCollectedBeforeAPauseIsNotTaken) {
  const std::string id = add(Interval{1});
  clock.advance(Duration::seconds(1));
  // The due list is a copy taken before the pause. The take rechecks the job, finds it paused, and
  // running stays 0.
  const std::vector<std::string> due = registry.due_job_ids(clock.monotonic_now());
  ASSERT_EQ(due.size(), 1u);
  registry.pause(id);
  EXPECT_EQ(registry.take_due_tick(id, clock.monotonic_now(), nullptr).value().kind,
            TickKind::kAbsent);
  EXPECT_EQ(job(id).running, 0u);
}

TEST_F(ManageTest, ANewScheduleKeepsTheJobAndStartsFromNow) {
  const std::string id = add(Interval{3600}, with_retries(2));
  clock.advance(Duration::seconds(100));
  // next_entry before the replacement marks what a listing has already seen, so the next listing
  // shows whether the job comes back as unseen.
  const uint64_t before = registry.snapshot_since(0).next_entry;
  ASSERT_TRUE(registry.replace_schedule(id, Interval{5}).value());
  EXPECT_EQ(job(id).name, "every 5s");
  // Counted from the replacement, not from the insert: 100 s in, the first tick is now plus 5 s
  // rather than kStart plus 5 s.
  EXPECT_EQ(registry.earliest_next_due(), plus(clock.monotonic_now(), Duration::seconds(5)));
  // A listing that saw the job reads its registration again.
  JobListing listing = registry.snapshot_since(before);
  ASSERT_EQ(listing.unseen.size(), 1u);
  EXPECT_EQ(listing.unseen[0].registration.options.max_retries, 2u);
  EXPECT_EQ(listing.unseen[0].registration.id, id);

  registry.pause(id);
  // A new schedule given while paused leaves the job paused and not due. Resume then starts the 7
  // s period from that moment.
  ASSERT_TRUE(registry.replace_schedule(id, Interval{7}).value());
  EXPECT_FALSE(job(id).enabled);
  EXPECT_EQ(registry.earliest_next_due(), std::nullopt);
  ASSERT_TRUE(registry.resume(id).value());
  EXPECT_EQ(registry.earliest_next_due(), plus(clock.monotonic_now(), Duration::seconds(7)));
}

TEST_F(ManageTest, ARequestedRunStartsOnceWithoutMovingTheSchedule) {
  const std::string id = add(Interval{3600});
  registry.pause(id);
  // Requests are accepted for a paused job and queue up, one per call.
  EXPECT_TRUE(registry.request_run(id));
  EXPECT_TRUE(registry.request_run(id));
  EXPECT_TRUE(registry.has_run_requests());
  // The second request finds the first running: coalesced, as a tick would be.
  EXPECT_EQ(pass(), (std::vector<TickKind>{TickKind::kStarted, TickKind::kCoalesced}));
  EXPECT_FALSE(registry.has_run_requests());
  EXPECT_EQ(job(id).coalesced_count, 1u);
  EXPECT_EQ(job(id).next_run_at, std::nullopt);  // still paused
  finish(id);
  EXPECT_EQ(job(id).run_count, 1u);

  // After removal no request is left, and the new job's first tick is 5 s away, so the pass takes
  // nothing.
  registry.remove(id);
  add(Interval{5});
  EXPECT_TRUE(pass().empty());
}

TEST_F(ManageTest, ARequestForAJobRemovedMeanwhileStartsNothing) {
  const std::string id = add(Interval{3600});
  ASSERT_TRUE(registry.request_run(id));
  // The request outlives the removal. Taking it finds no job and reports kAbsent.
  registry.remove(id);
  EXPECT_EQ(pass(), std::vector<TickKind>{TickKind::kAbsent});
}

TEST_F(ManageTest, AOneOffRunsOnceAndLeavesOnceItsRunIsBooked) {
  struct Case {
    WallTime when;
    Duration due_in;
    const char* next_run_at;  // nullptr: the present second
    const char* schedule;
  };
  // The cases are a future instant due in 30.5 s whose listing drops the half second, an instant
  // already past that is due at once, and a pre-1970 instant whose text is -90 plus 0.25.
  const Case cases[] = {
      {{1'700'000'030, 500'000'000}, {30, 500'000'000}, "1700000030", "at 1700000030.5"},
      {{1'600'000'000, 0}, {}, nullptr, "at 1600000000"},  // passed: at once
      {{-90, 250'000'000}, {}, nullptr, "at -89.75"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule);
    const std::string id = add(OneOff{c.when});
    EXPECT_EQ(job(id).name, c.schedule);
    EXPECT_EQ(job(id).next_run_at, c.next_run_at != nullptr
                                       ? std::string(c.next_run_at)
                                       : std::to_string(clock.wall_now().secs));
    // Due in due_in from the present reading, and zero for instants already past.
    EXPECT_EQ(registry.earliest_next_due(), plus(clock.monotonic_now(), c.due_in));
    clock.advance(c.due_in);
    EXPECT_EQ(pass(), std::vector<TickKind>{TickKind::kStarted});
    // Listed while it runs, no longer due.
    EXPECT_EQ(job(id).next_run_at, std::nullopt);
    EXPECT_EQ(registry.earliest_next_due(), std::nullopt);
    // An hour later nothing is due: a one-off is not rescheduled after its run.
    clock.advance(Duration::seconds(3600));
    EXPECT_TRUE(pass().empty());
    const int before = released;
    // Booking the run, even a failed one, removes the job, and its callback is released with it.
    finish(id, "boom");
    EXPECT_FALSE(registry.snapshot_one(id).has_value());
    EXPECT_EQ(released, before + 1);  // its callback went with it
  }
}

TEST_F(ManageTest, JitterDelaysEachTickWithinItsBoundAndKeepsTheGrid) {
  const Duration jitter = Duration::millis(500);
  std::vector<std::string> ids;
  // Four hundred jobs, each drawing its own delay, give the counts below enough samples.
  for (int i = 0; i < 400; ++i) ids.push_back(add(Interval{10}, with_jitter(jitter)));
  const Instant planned = plus(kStart, Duration::seconds(10));
  for (const auto& id : ids) {
    EXPECT_EQ(job(id).next_run_at, "1700000010");  // the planned tick
  }
  // Every job falls due between the planned instant and half a second later.
  EXPECT_TRUE(registry.due_job_ids({planned.secs, planned.nanos}).size() < ids.size());
  // The latest any job can fall due is the planned instant plus the full jitter.
  const Instant last = plus(planned, jitter);
  std::vector<std::string> due = registry.due_job_ids(last);
  EXPECT_EQ(due.size(), ids.size());
  const std::vector<std::string> early = registry.due_job_ids(plus(planned, Duration::millis(125)));
  const std::vector<std::string> half = registry.due_job_ids(plus(planned, Duration::millis(250)));
  // Uniform: about a quarter by 125 ms, half by 250 ms (400 draws; wide bounds).
  EXPECT_GT(early.size(), 60u);
  EXPECT_LT(early.size(), 140u);
  EXPECT_GT(half.size(), 150u);
  EXPECT_LT(half.size(), 250u);
  // The next tick advances from the planned instant, not the jittered one.
  clock.set_monotonic(last);
  pass();
  const Instant next_planned = plus(planned, Duration::seconds(10));
  EXPECT_GE(registry.earliest_next_due(), next_planned);
  EXPECT_EQ(registry.due_job_ids(plus(next_planned, jitter)).size(), ids.size());
}

TEST_F(ManageTest, EventsAreQueuedOnlyWhileListeningAndDeliveredAfterTheMutex) {
  auto sink = std::make_shared<Sink>();
  // The sink is set from the start but receives nothing until set_listening(true).
  registry.set_outcome_sink(sink);
  const std::string id = add(Interval{1});
  clock.advance(Duration::seconds(1));
  pass();
  finish(id);
  EXPECT_TRUE(sink->got.empty());  // nobody listens

  registry.set_listening(true);
  clock.advance(Duration::seconds(1));
  pass();  // started
  ASSERT_TRUE(registry.request_run(id));
  pass();  // coalesced: the tick still runs
  finish(id, "ValueError: x");
  // Only two events arrive: the coalesced request and the failed finish. The start itself adds
  // none.
  ASSERT_EQ(sink->got.size(), 2u);
  EXPECT_EQ(event_name(sink->got[0].kind), std::string("coalesced"));
  EXPECT_EQ(sink->got[0].attempts, 0u);
  EXPECT_EQ(sink->got[0].duration, std::nullopt);
  // The tick is the wall time of that pass in seconds: two 1 s advances from kWall.
  EXPECT_DOUBLE_EQ(sink->got[0].tick, 1'700'000'002.0);
  EXPECT_EQ(event_name(sink->got[1].kind), std::string("failed"));
  EXPECT_EQ(sink->got[1].error, "ValueError: x");
  EXPECT_EQ(sink->got[1].name, "job");
  EXPECT_EQ(sink->got[1].attempts, 1u);

  // Pairs the tick's wall time with the monotonic instant it was handed out. book_timeouts
  // measures the duration from that instant, here 1 s plus 250 ms.
  std::vector<std::pair<double, Instant>> timing{{1'700'000'003.0, clock.monotonic_now()}};
  clock.advance(Duration::seconds(1));
  pass();
  clock.advance(Duration::millis(250));
  registry.book_timeouts({id}, &timing);
  ASSERT_EQ(sink->got.size(), 3u);
  EXPECT_EQ(event_name(sink->got[2].kind), std::string("timed_out"));
  // A timed-out execution carries no attempt count.
  EXPECT_EQ(sink->got[2].attempts, std::nullopt);
  EXPECT_EQ(sink->got[2].duration, (Duration{1, 250'000'000}));
  EXPECT_EQ(std::string(event_name(OutcomeEvent::Kind::kUnclaimed)), "unclaimed");
}

}  // namespace
}  // namespace brisklet
