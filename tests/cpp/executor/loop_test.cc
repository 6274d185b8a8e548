#include "executor/loop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "executor/executor_fixtures.h"
#include "platform/clock.h"
#include "platform/error_text.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;
using test_support::CountingHooks;
using test_support::eventually;
using test_support::Gate;
using test_support::Harness;
using test_support::JobSetup;
using test_support::lend;
using test_support::LoopThread;
using test_support::ManualClock;

const char kTimeoutText[] =
    "; the scheduler stopped waiting on it (the callback may still be running)";

TEST(SchedulerLoop, WorkerThreadNamesAndIdentity) {
  struct Case {
    size_t index;
    const char* full;
  };
  for (Case c : {Case{0, "brisklet-worker-0"}, Case{2, "brisklet-worker-2"},
                 Case{10, "brisklet-worker-10"}}) {
    EXPECT_EQ(worker_thread_name(c.index), c.full);
  }

  Harness h;
  CountingHooks hooks;
  auto cb = h.callback();
  auto gate = std::make_shared<Gate>();
  cb->gate = gate;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(h.add_job(cb));
  LoopThread loop(h, 3, hooks);
  ASSERT_TRUE(eventually([&] { return hooks.starts.load() == 3; }));
  h.advance(Duration::seconds(1));
  // Three jobs held at the gate at once: one on each worker.
  ASSERT_TRUE(eventually([&] { return gate->waiting() == 3; }));
  gate->open();
  loop.stop();
  ASSERT_TRUE(loop.status().ok());
  for (const test_support::CallRecord& call : cb->records()) {
    // Linux keeps the first 15 bytes of "brisklet-worker-<i>".
    EXPECT_EQ(call.thread_name, "brisklet-worker");
    EXPECT_TRUE(call.on_worker_thread);
  }
  EXPECT_EQ(cb->calls(), 3u);
  EXPECT_EQ(hooks.exits.load(), 3);
}

TEST(SchedulerLoop, CoalescesAtMaxInstancesAndRunsAgainOnceTheSlotIsFree) {
  Harness h;
  CountingHooks hooks;
  auto cb = h.callback();
  auto gate = std::make_shared<Gate>();
  cb->gate = gate;
  std::string id = h.add_job(cb, JobSetup{.period_secs = 5});
  LoopThread loop(h, 2, hooks);

  // Twelve seconds late: one dispatch, not two, and no coalescing.
  h.advance(Duration::seconds(17));
  ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
  EXPECT_EQ(h.job(id)->running, 1u);
  EXPECT_EQ(h.job(id)->coalesced_count, 0u);

  // Next tick (3 s on, on the old grid) finds the slot taken.
  h.advance(Duration::seconds(3));
  ASSERT_TRUE(eventually([&] { return h.job(id)->coalesced_count == 1; }));
  EXPECT_EQ(h.job(id)->running, 1u);
  EXPECT_EQ(cb->calls(), 1u);

  gate->open();
  ASSERT_TRUE(eventually([&] { return h.job(id)->run_count == 1; }));
  EXPECT_EQ(h.job(id)->running, 0u);
  h.advance(Duration::seconds(5));
  ASSERT_TRUE(eventually([&] { return h.job(id)->run_count == 2; }));
  EXPECT_EQ(cb->calls(), 2u);
  EXPECT_EQ(h.job(id)->coalesced_count, 1u);
}

TEST(SchedulerLoop, TimeoutFreesTheSlotAndTheLateOutcomeIsDropped) {
  Harness h;
  CountingHooks hooks;
  auto cb = h.callback();
  auto first_gate = std::make_shared<Gate>();
  cb->action = [&](size_t index) {
    if (index == 0) first_gate->pass();
  };
  std::string id =
      h.add_job(cb, JobSetup{.period_secs = 2, .timeout = Duration::millis(1500)});
  LoopThread loop(h, 2, hooks);

  h.advance(Duration::seconds(2));
  ASSERT_TRUE(eventually([&] { return first_gate->waiting() == 1; }));
  h.clock.set_wall({1'700'000'000, 0});
  const std::optional<std::string> before = h.job(id)->last_run_at;

  // Past the deadline; the next tick (2 s after the first) is not due yet.
  h.advance(Duration::millis(1600));
  ASSERT_TRUE(eventually([&] { return h.job(id)->timeout_count == 1; }));
  Job timed_out = *h.job(id);
  EXPECT_EQ(timed_out.running, 0u);
  EXPECT_EQ(timed_out.error_count, 1u);
  EXPECT_EQ(timed_out.last_error,
            std::string("execution exceeded its timeout of 1.5s") + kTimeoutText);
  EXPECT_EQ(timed_out.last_run_at, before);

  // The freed slot lets the next tick run while the first callback still
  // hangs.
  h.advance(Duration::millis(400));
  ASSERT_TRUE(eventually([&] { return h.job(id)->run_count == 1; }));
  EXPECT_EQ(first_gate->waiting(), 1);
  EXPECT_EQ(h.job(id)->last_error, std::nullopt);

  first_gate->open();
  loop.stop();
  Job end = *h.job(id);
  EXPECT_EQ(end.run_count, 1u) << "the timed-out execution was booked twice";
  EXPECT_EQ(end.error_count, 1u);
  EXPECT_EQ(end.timeout_count, 1u);
  EXPECT_EQ(end.running, 0u);
  EXPECT_EQ(h.in_flight->size(), 0u);
}

// The clock is frozen between steps, so the loop can only notice a step it
// was not told about (no wake_waiters) if it went to sleep until exactly
// that instant; otherwise it sleeps on until its 200 ms cap, which the
// frozen clock never reaches.
TEST(SchedulerLoop, SleepsUntilTheEarliestDeadline) {
  Harness h;
  CountingHooks hooks;
  auto slow = h.callback();
  auto gate = std::make_shared<Gate>();
  slow->gate = gate;
  std::string id = h.add_job(slow, JobSetup{.timeout = Duration::millis(100)});
  LoopThread loop(h, 2, hooks);

  h.advance(Duration::seconds(1));
  ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
  // The loop dispatched, so a sleeping loop is in its post-dispatch sleep.
  ASSERT_TRUE(eventually([&] { return h.control->sleepers() == 1; }));
  h.clock.advance(Duration::millis(100));
  EXPECT_TRUE(eventually([&] { return h.job(id)->timeout_count == 1; }, 5s))
      << "the loop did not wake at the deadline";
  gate->open();
}

TEST(SchedulerLoop, SleepsUntilTheEarliestDueTime) {
  Harness h;
  CountingHooks hooks;
  auto first = h.callback();
  auto second = h.callback();
  h.add_job(first);  // due at start + 1 s
  h.clock.advance(Duration::millis(100));
  h.add_job(second);  // due at start + 1.1 s
  LoopThread loop(h, 1, hooks);

  h.advance(Duration::millis(900));
  ASSERT_TRUE(eventually([&] { return first->calls() == 1; }));
  ASSERT_TRUE(eventually([&] { return h.control->sleepers() == 1; }));
  h.clock.advance(Duration::millis(100));
  EXPECT_TRUE(eventually([&] { return second->calls() == 1; }, 5s))
      << "the loop did not wake at the next due time";
}

TEST(SchedulerLoop, WakesWithinTwoHundredMillisecondsWithNothingToWaitFor) {
  Harness h;
  CountingHooks hooks;
  LoopThread loop(h, 1, hooks);
  ASSERT_TRUE(eventually([&] { return h.control->sleepers() == 1; }));
  // Registering does not wake the loop; only its 200 ms cap can.
  auto cb = h.callback();
  std::string id = h.add_job(cb);
  h.clock.advance(Duration::seconds(1));
  EXPECT_TRUE(eventually([&] { return cb->calls() == 1; }, 5s));
}

TEST(SchedulerLoop, ShutdownDrainsQueuedRecordsAndJoinsTheWorkers) {
  Harness h;
  CountingHooks hooks;
  auto cb = h.callback();
  auto gate = std::make_shared<Gate>();
  cb->action = [&](size_t index) {
    if (index == 0) gate->pass();
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(h.add_job(cb));
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    EXPECT_TRUE(run_loop(h.shared(), 1, lend(hooks)).ok());
    returned = true;
  });
  h.advance(Duration::seconds(1));
  ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
  ASSERT_TRUE(eventually([&] { return h.in_flight->size() == 4; }));
  h.control->request_stop();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned.load()) << "returned while an execution still ran";
  gate->open();
  loop.join();
  EXPECT_EQ(cb->calls(), 4u) << "queued records must still run";
  for (const std::string& id : ids) EXPECT_EQ(h.job(id)->run_count, 1u);
  EXPECT_EQ(hooks.exits.load(), 1);
  EXPECT_EQ(h.in_flight->size(), 0u);
}

TEST(SchedulerLoop, StopDuringARetryWaitEndsTheLoopPromptly) {
  Harness h;
  CountingHooks hooks;
  auto cb = h.callback({"E: flaky"});
  std::string id = h.add_job(
      cb, JobSetup{.max_retries = 10, .retry_backoff = Duration::seconds(20)});
  LoopThread loop(h, 1, hooks);
  h.advance(Duration::seconds(1));
  // Loop and worker both asleep; the frozen clock ends neither wait.
  ASSERT_TRUE(
      eventually([&] { return cb->calls() == 1 && h.control->sleepers() == 2; }));
  loop.stop();
  EXPECT_EQ(cb->calls(), 1u);
  Job job = *h.job(id);
  EXPECT_EQ(job.error_count, 1u);
  EXPECT_EQ(job.last_error, "E: flaky");
  EXPECT_EQ(job.running, 0u);
}

// Reads `inner`; the first time the loop thread reads it while an
// execution is in flight, it requests a stop. The loop reads the clock
// inside take_due_tick, so the stop lands between two dispatches of a pass.
class StopMidPassClock final : public Clock {
 public:
  explicit StopMidPassClock(const Clock& inner) : inner_(inner) {}
  void arm(Harness* h, std::thread::id test_thread) {
    test_thread_ = test_thread;
    harness_.store(h);
  }
  Instant monotonic_now() const override {
    Harness* h = harness_.load();
    if (h != nullptr && std::this_thread::get_id() != test_thread_ &&
        !on_worker_thread_of(*h->control) && h->in_flight->size() > 0 &&
        !fired_.exchange(true)) {
      h->control->request_stop();
    }
    return inner_.monotonic_now();
  }
  WallTime wall_now() const override { return inner_.wall_now(); }

 private:
  const Clock& inner_;
  std::thread::id test_thread_;
  std::atomic<Harness*> harness_{nullptr};
  mutable std::atomic<bool> fired_{false};
};

TEST(SchedulerLoop, StopInTheMiddleOfAPassDropsTheRemainingDueJobs) {
  ManualClock base;
  StopMidPassClock clock(base);
  Harness h(&clock);
  CountingHooks hooks;
  auto cb = h.callback();
  auto gate = std::make_shared<Gate>();
  cb->gate = gate;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(h.add_job(cb));
  clock.arm(&h, std::this_thread::get_id());
  std::thread loop([&] { EXPECT_TRUE(run_loop(h.shared(), 4, lend(hooks)).ok()); });
  base.advance(Duration::seconds(1));
  h.control->wake_waiters();
  ASSERT_TRUE(eventually([&] { return h.control->stop_requested(); }));
  std::this_thread::sleep_for(20ms);
  gate->open();
  loop.join();
  // The first job was dispatched before the stop, the second read the
  // clock that set it; the rest were dropped, not dispatched or booked.
  EXPECT_EQ(cb->calls(), 2u);
  int untouched = 0;
  for (const std::string& id : ids) {
    Job job = *h.job(id);
    if (job.run_count == 0 && job.coalesced_count == 0) ++untouched;
  }
  EXPECT_EQ(untouched, 2);
}

TEST(SchedulerLoop, StopBeforeTheFirstPassDispatchesNothing) {
  Harness h;
  CountingHooks hooks;
  auto cb = h.callback();
  h.add_job(cb);
  h.clock.advance(Duration::seconds(5));
  h.control->request_stop();
  EXPECT_TRUE(run_loop(h.shared(), 2, lend(hooks)).ok());
  EXPECT_EQ(cb->calls(), 0u);
  EXPECT_EQ(hooks.starts.load(), 2);
  EXPECT_EQ(hooks.exits.load(), 2);
}

TEST(SchedulerLoop, RefusedWorkerThreadFailsTheLoopAfterJoiningTheOthers) {
  Harness h;
  CountingHooks hooks;
  std::vector<std::string> names;
  ThreadSpawner refuse_third = [&](std::string_view name, std::function<void()> body) {
    names.emplace_back(name);
    if (names.size() == 3) {
      return Result<NativeThread>(
          Error{ErrorKind::kThreadStartFailed, os_error_with_code(EAGAIN)});
    }
    return NativeThread::start(name, std::move(body));
  };
  Status status = run_loop(h.shared(), 5, lend(hooks), refuse_third);
  ASSERT_FALSE(status.ok());
  // The same kind as a background thread that cannot be started.
  EXPECT_EQ(status.error().kind, ErrorKind::kThreadStartFailed);
  EXPECT_EQ(status.error().message,
            "failed to spawn scheduler worker thread: Resource temporarily unavailable "
            "(os error 11)");
  EXPECT_EQ(names, (std::vector<std::string>{"brisklet-worker-0", "brisklet-worker-1",
                                             "brisklet-worker-2"}));
  // Both started workers have already ended.
  EXPECT_EQ(hooks.starts.load(), 2);
  EXPECT_EQ(hooks.exits.load(), 2);
}

// Looking up the local zone may read a zone file, so it must never happen
// under the registry mutex: every lookup checks, from another thread, that
// the mutex is free (a thread blocked behind it would not finish).
namespace zone_probe {
std::atomic<JobRegistry*> registry{nullptr};
std::atomic<int> lookups{0};
std::atomic<int> under_lock{0};
std::atomic<int> probes_running{0};

const TimeZone& source() {
  static const TimeZone* const utc = new TimeZone(TimeZone::utc());
  lookups.fetch_add(1);
  if (JobRegistry* r = registry.load()) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    probes_running.fetch_add(1);
    std::thread([r, answered] {
      (void)r->size();  // takes the registry mutex
      answered->store(true);
      probes_running.fetch_sub(1);
    }).detach();
    if (!eventually([&] { return answered->load(); }, std::chrono::seconds(2))) {
      under_lock.fetch_add(1);
    }
  }
  return *utc;
}
}  // namespace zone_probe

TEST(SchedulerLoop, LocalZoneIsNeverLookedUpUnderTheRegistryMutex) {
  Harness h(nullptr, zone_probe::source);
  zone_probe::registry = h.registry.get();
  CountingHooks hooks;
  const CronSchedule every_minute = parse_cron("* * * * *").value();
  auto cb = h.callback();
  auto id =
      h.registry->insert(make_job("cron", every_minute, JobOptions{}).value(), cb);
  ASSERT_TRUE(id.ok());
  h.add_job(h.callback());  // an interval job beside it
  {
    LoopThread loop(h, 1, hooks);
    for (int minute = 0; minute < 3; ++minute) {
      h.advance(Duration::seconds(60));
      ASSERT_TRUE(eventually([&] { return cb->calls() == size_t(minute) + 1; }));
    }
  }
  zone_probe::registry = nullptr;
  ASSERT_TRUE(eventually([] { return zone_probe::probes_running.load() == 0; }));
  EXPECT_GE(zone_probe::lookups.load(), 4);  // the insert and each cron tick
  EXPECT_EQ(zone_probe::under_lock.load(), 0);
}

TEST(SchedulerLoop, ZeroWorkersIsRefused) {
  Harness h;
  Status status = run_loop(h.shared(), 0, no_hooks());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::kInvalidValue);
}

TEST(SchedulerLoop, DispatchWithNoWorkerLeftIsBookedAsAFailure) {
  Harness h;
  CountingHooks hooks;
  hooks.refuse_start = true;
  auto cb = h.callback();
  std::string id = h.add_job(cb, JobSetup{.timeout = Duration::seconds(30)});
  LoopThread loop(h, 2, hooks);
  ASSERT_TRUE(eventually([&] { return hooks.exits.load() == 2; }));
  h.advance(Duration::seconds(1));
  ASSERT_TRUE(eventually([&] { return h.job(id)->error_count == 1; }));
  Job job = *h.job(id);
  EXPECT_EQ(job.running, 0u);
  EXPECT_EQ(job.last_error, "no scheduler worker was left to run the job");
  EXPECT_EQ(h.in_flight->size(), 0u);
  // The loop goes on and books the next tick the same way.
  h.advance(Duration::seconds(1));
  ASSERT_TRUE(eventually([&] { return h.job(id)->error_count == 2; }));
  loop.stop();
  EXPECT_TRUE(loop.status().ok());
  EXPECT_EQ(cb->calls(), 0u);
}

TEST(SchedulerLoop, RecordsStrandedByWorkersThatEndedAreSettledAtShutdown) {
  Harness h;
  CountingHooks hooks;
  hooks.refuse_start = true;
  hooks.start_gate = std::make_shared<Gate>();
  auto cb = h.callback();
  std::vector<std::string> ids{h.add_job(cb), h.add_job(cb)};
  LoopThread loop(h, 1, hooks);
  ASSERT_TRUE(eventually([&] { return hooks.start_gate->waiting() == 1; }));
  // Sent while the worker still exists, never received.
  h.advance(Duration::seconds(1));
  ASSERT_TRUE(eventually([&] { return h.in_flight->size() == 2; }));
  hooks.start_gate->open();
  ASSERT_TRUE(eventually([&] { return hooks.exits.load() == 1; }));
  loop.stop();
  for (const std::string& id : ids) {
    Job job = *h.job(id);
    EXPECT_EQ(job.running, 0u);
    EXPECT_EQ(job.error_count, 1u);
    EXPECT_EQ(job.last_error, "no scheduler worker was left to run the job");
  }
  EXPECT_EQ(h.in_flight->size(), 0u);
}

TEST(SchedulerLoop, WorkerEndedByForcedUnwindLeavesNothingRunning) {
  Harness h;
  CountingHooks hooks;
  auto cb = h.callback();
  cb->action = [](size_t index) {
    if (index == 0) pthread_exit(nullptr);
  };
  std::string id = h.add_job(cb);
  LoopThread loop(h, 1, hooks);
  h.advance(Duration::seconds(1));
  ASSERT_TRUE(eventually([&] { return h.job(id)->error_count == 1; }));
  EXPECT_EQ(h.job(id)->last_error, "internal error in scheduler worker");
  EXPECT_EQ(h.job(id)->running, 0u);
  // Its only worker is gone: the next tick is settled by the loop.
  h.advance(Duration::seconds(1));
  ASSERT_TRUE(eventually([&] { return h.job(id)->error_count == 2; }));
  EXPECT_EQ(h.job(id)->last_error, "no scheduler worker was left to run the job");
  loop.stop();
  EXPECT_TRUE(loop.status().ok());
  EXPECT_EQ(hooks.exits.load(), 0) << "an unwound worker must not run its exit hook";
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// In cluster mode a keyed tick runs only once this replica won its claim,
// with the lease won with it, which goes back when the run ends; a tick won
// elsewhere is counted, and one whose claim gets no answer in time is lost
// as unclaimed, not run and not an error.
TEST(SchedulerLoop, KeyedTicksRunOnlyWithAClaimWonHere) {
  struct Case {
    const char* what;
    std::optional<ClaimAnswer> answer;  // none: the store fails every call
    uint64_t runs, elsewhere, unclaimed;
    size_t released;
  };
  const Case cases[] = {
      {"won", ClaimAnswer{true, 0}, 1, 0, 0, 1},
      {"lost", ClaimAnswer{false, std::nullopt}, 0, 1, 0, 0},
      {"no answer", std::nullopt, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.claims = std::make_shared<ClaimBook>();
    CountingHooks hooks;
    auto cb = h.callback();
    std::string id = h.add_job(cb, JobSetup{.key = "beat"});
    std::atomic<size_t> released{0};
    std::atomic<size_t> asked{0};
    std::thread coordinator([&] {
      for (;;) {
        const Instant until = *checked_add(system_clock().monotonic_now(), Duration::millis(20));
        std::optional<ClaimWork> work = h.claims->take_work(until, system_clock());
        if (!work) return;
        released += work->releases.size();
        if (work->claims.empty()) continue;
        asked += work->claims.size();
        if (c.answer) {
          h.claims->answer_claims(std::vector<ClaimAnswer>(work->claims.size(), *c.answer));
        } else {
          h.claims->claims_failed();
          std::this_thread::sleep_for(5ms);  // a store that refuses at once
        }
      }
    });
    {
      LoopThread loop(h, 1, hooks);
      h.advance(Duration::seconds(1));
      ASSERT_TRUE(eventually([&] { return asked.load() >= 1; }));
      if (!c.answer) {
        // Past its patience (half the period), not yet at the next tick.
        ASSERT_TRUE(eventually([&] { return h.claims->earliest_give_up().has_value(); }));
        h.advance(Duration::millis(600));
      }
      ASSERT_TRUE(eventually([&] {
        const Job job = *h.job(id);
        return job.run_count + job.claimed_elsewhere_count + job.unclaimed_count == 1;
      }));
      loop.stop();
    }
    coordinator.join();
    const Job job = *h.job(id);
    EXPECT_EQ(job.run_count, c.runs);
    EXPECT_EQ(job.claimed_elsewhere_count, c.elsewhere);
    EXPECT_EQ(job.unclaimed_count, c.unclaimed);
    EXPECT_EQ(job.error_count, 0u);
    EXPECT_EQ(cb->calls(), c.runs);
    EXPECT_EQ(released.load(), c.released);
  }
}

TEST(BackgroundLoop, RunsOnAThreadNamedBriskletUntilStopped) {
  Harness h;
  auto hooks = std::make_shared<CountingHooks>();
  auto cb = h.callback();
  std::string id = h.add_job(cb);
  auto loop = BackgroundLoop::start(h.shared(), 2, hooks);
  ASSERT_TRUE(loop.ok()) << loop.error().message;
  ASSERT_TRUE(eventually([&] { return hooks->starts.load() == 2; }));
  auto names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "brisklet"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "brisklet-worker"), 2);
  h.advance(Duration::seconds(1));
  ASSERT_TRUE(eventually([&] { return h.job(id)->run_count == 1; }));
  h.control->request_stop();
  EXPECT_TRUE(loop.value().join().ok());
  EXPECT_FALSE(loop.value().joinable());
  EXPECT_EQ(hooks->exits.load(), 2);
}

TEST(BackgroundLoop, RefusedThreadReportsTheOsError) {
  Harness h;
  ThreadSpawner refuse = [](std::string_view, std::function<void()>) {
    return Result<NativeThread>(
        Error{ErrorKind::kThreadStartFailed, os_error_with_code(EAGAIN)});
  };
  auto loop =
      BackgroundLoop::start(h.shared(), 1, std::make_shared<CountingHooks>(), refuse);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().kind, ErrorKind::kThreadStartFailed);
  EXPECT_EQ(loop.error().message,
            "failed to start background thread: Resource temporarily unavailable (os "
            "error 11)");
}

// A background loop that ends by a failure is neither silent nor forgotten:
// it is reported the moment it happens, and join() (what shutdown() calls)
// returns it.
TEST(BackgroundLoop, AWorkerThatCannotStartEndsTheLoopAndJoinReturnsWhy) {
  Harness h;
  auto hooks = std::make_shared<CountingHooks>();
  ThreadSpawner refuse_workers = [](std::string_view name, std::function<void()> body) {
    if (name != "brisklet") {
      return Result<NativeThread>(
          Error{ErrorKind::kThreadStartFailed, os_error_with_code(EAGAIN)});
    }
    return NativeThread::start(name, std::move(body));
  };
  std::mutex reported_mutex;
  std::vector<std::string> reported;
  auto loop = BackgroundLoop::start(h.shared(), 2, hooks, refuse_workers,
                                    [&](const Error& error) {
                                      std::lock_guard lock(reported_mutex);
                                      reported.push_back(error.message);
                                    });
  ASSERT_TRUE(loop.ok()) << loop.error().message;
  const std::string why =
      "failed to spawn scheduler worker thread: Resource temporarily unavailable (os "
      "error 11)";
  // Reported without anyone stopping the loop.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(reported_mutex);
    return !reported.empty();
  }));
  {
    std::lock_guard lock(reported_mutex);
    EXPECT_EQ(reported, std::vector<std::string>{why});
  }
  EXPECT_FALSE(h.control->stop_requested());
  Status ended = loop.value().join();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().kind, ErrorKind::kThreadStartFailed);
  EXPECT_EQ(ended.error().message, why);
  // Asked once more (a second shutdown()), the failure is not raised again.
  EXPECT_TRUE(loop.value().join().ok());
  EXPECT_EQ(hooks->starts.load(), 0);
}

// Many jobs, failures, retries, timeouts, removals and snapshots at once on
// a moving clock: every started execution is booked exactly once.
TEST(SchedulerLoop, StressEveryExecutionIsBookedExactlyOnce) {
  Harness h;
  CountingHooks hooks;
  const int jobs = test_support::sanitized() ? 40 : 150;
  const int ticks = test_support::sanitized() ? 10 : 30;
  std::vector<std::shared_ptr<test_support::ScriptedCallback>> callbacks;
  std::vector<std::string> ids;
  std::mt19937 rng(7);
  for (int i = 0; i < jobs; ++i) {
    std::vector<std::optional<std::string>> script;
    for (int k = 0; k < 5; ++k) {
      script.push_back(rng() % 3 == 0 ? std::optional<std::string>(std::string("E: ") +
                                                                   std::to_string(k))
                                      : std::nullopt);
    }
    auto cb = h.callback(script);
    if (i % 7 == 0) {
      cb->action = [](size_t) { std::this_thread::sleep_for(1ms); };
    }
    JobSetup setup{.period_secs = 1 + static_cast<uint64_t>(i % 3),
                   .max_retries = static_cast<uint32_t>(i % 3),
                   .retry_backoff = Duration{},
                   .timeout = i % 5 == 0
                                  ? std::optional<Duration>(Duration::millis(300))
                                  : std::nullopt,
                   .max_instances = 1 + static_cast<uint32_t>(i % 2)};
    callbacks.push_back(cb);
    ids.push_back(h.add_job(cb, setup));
  }
  std::atomic<bool> churning{true};
  std::thread churn([&] {
    // Jobs come and go and are listed while the loop runs; an hour-long
    // period keeps them out of the count below.
    auto cb = h.callback({std::nullopt});
    while (churning.load()) {
      std::string id = h.add_job(cb, JobSetup{.period_secs = 3600});
      (void)h.registry->snapshot_all();
      h.registry->remove(id);
      std::this_thread::sleep_for(1ms);
    }
  });
  {
    LoopThread loop(h, 3, hooks);
    for (int t = 0; t < ticks; ++t) {
      h.advance(Duration::millis(500));
      std::this_thread::sleep_for(2ms);
    }
    loop.stop();
    EXPECT_TRUE(loop.status().ok());
  }
  churning = false;
  churn.join();

  // Every started execution took one counter value; each must have been
  // booked exactly once, as a run, an error or a timeout.
  const uint64_t started = h.counter->take();
  uint64_t booked = 0;
  uint64_t timeouts = 0;
  uint64_t calls = 0;
  for (int i = 0; i < jobs; ++i) {
    Job job = *h.job(ids[i]);
    EXPECT_EQ(job.running, 0u);
    EXPECT_LE(job.timeout_count, job.error_count);
    booked += job.run_count + job.error_count;
    timeouts += job.timeout_count;
    calls += callbacks[i]->calls();
  }
  EXPECT_GT(started, static_cast<uint64_t>(jobs));
  EXPECT_EQ(booked, started);
  EXPECT_GE(calls, started);
  EXPECT_EQ(h.in_flight->size(), 0u);
  ::testing::Test::RecordProperty("executions", static_cast<int>(started));
  ::testing::Test::RecordProperty("timeouts", static_cast<int>(timeouts));
}

}  // namespace
}  // namespace brisklet
