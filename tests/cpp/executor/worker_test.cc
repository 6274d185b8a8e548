/*
 * Tests run_worker, which takes Dispatch records off a dispatch queue, calls each job's callback
 * (retrying failures), and books one outcome per execution into the harness's job registry and
 * in-flight table. The Worker wrapper runs run_worker on a thread of its own behind a
 * DispatchSender. Closing the sender and joining that thread is how most tests wait until every
 * queued record is booked before they read job counters. The harness clock moves only when a test
 * moves it, so retry waits and deadlines are stepped by hand, and a Gate holds a callback inside
 * its call while the test looks from outside. Batch tests count batch opens and closes through
 * CountingHooks.
 */
#include "executor/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "executor/executor_fixtures.h"
#include "executor/retry.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;
using test_support::CallRecord;
using test_support::CountingHooks;
using test_support::eventually;
using test_support::Harness;
using test_support::JobSetup;

// One worker running run_worker on its own thread, fed by the test.
class Worker {
 public:
  // hooks_ already holds its CountingHooks when the body runs, because its default initializer
  // runs first. The thread copies the shared pointer, so the test and the worker read and write
  // the same counters.
  explicit Worker(Harness& h) {
    auto [sender, receiver] = make_dispatch_queue();
    sender_.emplace(std::move(sender));
    // run_worker returns once the queue is closed and drained, which is what lets finish() join
    // this thread.
    thread_ = std::thread([receiver = receiver, shared = h.shared(), hooks = hooks_] {
      run_worker(*receiver, shared, *hooks);
    });
  }
  // A Worker declared in its own braces therefore ends only after every sent record is booked; the
  // tests read job state just after such a block.
  ~Worker() { finish(); }

  // An ASSERT in a void helper returns from the helper only; the calling test carries on.
  void send(Dispatch record) { ASSERT_TRUE(sender_->send(std::move(record))); }
  // Queues them all at once: the worker finds them ready together.
  void send_all(std::vector<Dispatch> records) {
    ASSERT_TRUE(sender_->send_all(records));
  }
  // Set up before the first send().
  CountingHooks& hooks() { return *hooks_; }
  // Closes the queue and waits until the worker has drained it.
  void finish() {
    // The joinable check lets the destructor call this again after a test has already called it.
    if (sender_) sender_->close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Shared so that hooks() stays usable from the test while the worker thread holds its own
  // reference.
  std::shared_ptr<CountingHooks> hooks_ = std::make_shared<CountingHooks>();
  std::optional<DispatchSender> sender_;
  std::thread thread_;
};

// Each row's script gives the outcome of successive attempts. calls counts attempts, but runs and
// errors count executions. For example, "always failing" with max_retries 3 makes 1 + 3 = 4 calls,
// yet books error_count 1 with the last text, "E: 4".
TEST(Worker, OneOutcomePerExecutionHoweverManyAttempts) {
  // An empty optional in a script stands for a successful attempt.
  const std::optional<std::string> ok;
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> script;
    uint32_t max_retries;
    size_t calls;
    uint64_t runs;
    uint64_t errors;
    std::optional<std::string> last_error;
  };
  const Case cases[] = {
      {"success", {ok}, 3, 1, 1, 0, std::nullopt},
      {"failure without retries", {"E: a"}, 0, 1, 0, 1, "E: a"},
      {"two failures then success", {"E: a", "E: b", ok}, 2, 3, 1, 0, std::nullopt},
      {"always failing keeps the last text",
       {"E: 1", "E: 2", "E: 3", "E: 4"},
       3,
       4,
       0,
       1,
       "E: 4"},
      {"retries stop at the first success",
       {"E: a", ok, "E: never"},
       5,
       2,
       1,
       0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    auto cb = h.callback(c.script);
    std::string id = h.add_job(cb, JobSetup{.max_retries = c.max_retries});
    // The wall clock is set before the execution starts, so last_run_at must read those whole
    // seconds whatever the outcome.
    h.clock.advance(Duration::seconds(1));
    h.clock.set_wall({1'700'000'123, 0});
    {
      Worker w(h);
      // start_execution marks the job running (running becomes 1) and yields the record the worker
      // needs.
      auto record = h.start_execution(id);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(h.job(id)->running, 1u);
      w.send(*record);
    }
    // The Worker's scope has ended here, so the queue is drained and each counter is final.
    Job job = *h.job(id);
    EXPECT_EQ(cb->calls(), c.calls);
    EXPECT_EQ(job.run_count, c.runs);
    EXPECT_EQ(job.error_count, c.errors);
    EXPECT_EQ(job.last_error, c.last_error);
    EXPECT_EQ(job.running, 0u);
    EXPECT_EQ(job.last_run_at, "1700000123");
    EXPECT_EQ(h.in_flight->size(), 0u);
  }
}

// One script serves both executions in order: the first fails and the second succeeds. error_count
// stays 1 while last_error is cleared.
TEST(Worker, SuccessClearsAnEarlierError) {
  Harness h;
  auto cb = h.callback({"ValueError: boom", std::nullopt});
  std::string id = h.add_job(cb);
  Worker w(h);
  h.clock.advance(Duration::seconds(1));
  w.send(*h.start_execution(id));
  ASSERT_TRUE(eventually([&] { return h.job(id)->error_count == 1; }));
  EXPECT_EQ(h.job(id)->last_error, "ValueError: boom");
  h.clock.advance(Duration::seconds(1));
  w.send(*h.start_execution(id));
  // finish() is called here rather than at the end of a scope, because this worker serves two
  // executions with a wait between them.
  w.finish();
  Job job = *h.job(id);
  EXPECT_EQ(job.run_count, 1u);
  EXPECT_EQ(job.error_count, 1u);
  EXPECT_EQ(job.last_error, std::nullopt);
}

// The record was started before the job was removed, so the worker gets a record whose job no
// longer exists. It must settle the in-flight entry without calling the callback and without
// touching the other job.
TEST(Worker, RemovedJobIsNotCalledAndItsExecutionIsSettled) {
  Harness h;
  auto removed_cb = h.callback();
  auto other_cb = h.callback();
  std::string removed = h.add_job(removed_cb);
  std::string other = h.add_job(other_cb);
  h.clock.advance(Duration::seconds(1));
  auto record = h.start_execution(removed);
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(h.registry->remove(removed));
  {
    Worker w(h);
    w.send(*record);
  }
  EXPECT_EQ(removed_cb->calls(), 0u);
  EXPECT_EQ(h.in_flight->size(), 0u);
  Job untouched = *h.job(other);
  EXPECT_EQ(untouched.run_count + untouched.error_count, 0u);
  EXPECT_EQ(untouched.last_error, std::nullopt);
}

// The worker looks the job up by the record's id but books through the
// in-flight entry; pointing the two at different jobs makes the text of a
// failed lookup visible.
TEST(Worker, FailedLookupIsBookedAsRemovedBeforeItRan) {
  Harness h;
  auto cb = h.callback();
  std::string id = h.add_job(cb);
  h.clock.advance(Duration::seconds(1));
  auto record = h.start_execution(id);
  ASSERT_TRUE(record.has_value());
  // Only the record's id changes. The in-flight entry still names the real job, so the failure
  // text lands on it.
  record->job_id = "no-such-job";
  {
    Worker w(h);
    w.send(*record);
  }
  EXPECT_EQ(cb->calls(), 0u);
  Job job = *h.job(id);
  EXPECT_EQ(job.error_count, 1u);
  EXPECT_EQ(job.running, 0u);
  EXPECT_EQ(job.last_error, "job was removed before it ran");
}

// The timeout is 1.5s from a start at 1s, so the deadline is 2.5s; the clock then moves to 3s
// while the callback is held in the gate.
TEST(Worker, LateOutcomeOfATimedOutExecutionChangesNothing) {
  Harness h;
  auto cb = h.callback({std::nullopt});
  cb->gate = std::make_shared<test_support::Gate>();
  std::string id = h.add_job(cb, JobSetup{.timeout = Duration::millis(1500)});
  h.clock.advance(Duration::seconds(1));
  Worker w(h);
  w.send(*h.start_execution(id));
  ASSERT_TRUE(eventually([&] { return cb->gate->waiting() == 1; }));

  // The loop's sweep gets there first.
  h.clock.advance(Duration::seconds(2));
  // The sweep yields the ids of executions past their deadline, and book_timeouts settles their
  // counters before the callback ever returns.
  auto timed_out = h.in_flight->sweep_timed_out(h.clock.monotonic_now());
  ASSERT_EQ(timed_out, std::vector<std::string>{id});
  h.registry->book_timeouts(timed_out);
  Job booked = *h.job(id);
  EXPECT_EQ(booked.running, 0u);
  EXPECT_EQ(booked.timeout_count, 1u);
  EXPECT_EQ(booked.error_count, 1u);
  EXPECT_EQ(
      booked.last_error,
      "execution exceeded its timeout of 1.5s; the scheduler stopped waiting on it "
      "(the callback may still be running)");

  // A new wall time makes any late booking show up in last_run_at.
  h.clock.set_wall({1'800'000'000, 0});
  cb->gate->open();
  w.finish();
  Job after = *h.job(id);
  EXPECT_EQ(after.run_count, 0u);
  EXPECT_EQ(after.error_count, 1u);
  EXPECT_EQ(after.running, 0u);
  EXPECT_EQ(after.last_error, booked.last_error);
  EXPECT_EQ(after.last_run_at, booked.last_run_at);
  EXPECT_EQ(h.in_flight->size(), 0u);
}

// The clock never moves unless the test moves it, so the exact wake time
// of each retry is observable: nothing at one nanosecond before, the next
// attempt at it.
TEST(Worker, RetryWaitsExactlyTheJitteredBackoffOnTheInjectedClock) {
  // The script has a single failing entry, and each later attempt repeats it as the test reads it,
  // so all four attempts fail.
  Harness h;
  const Duration backoff = Duration::millis(500);
  auto cb = h.callback({"E: again"});
  std::string id = h.add_job(cb, JobSetup{.max_retries = 3, .retry_backoff = backoff});
  h.clock.advance(Duration::seconds(1));
  h.clock.set_wall({1'700'000'000, 250'000'000});
  auto record = h.start_execution(id);
  ASSERT_TRUE(record.has_value());
  Worker w(h);
  w.send(*record);

  for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(eventually([&] { return h.control->sleepers() == 1; }));
    ASSERT_EQ(cb->calls(), attempt);
    // The test recomputes the worker's wait from the same inputs: backoff, attempt number, and a
    // jitter fraction seeded by the process seed, the execution id and the attempt.
    const Duration wait = retry_wait(
        backoff, attempt,
        retry_jitter_fraction(process_retry_seed(), record->execution_id, attempt));
    const Duration capped = capped_retry_delay(backoff, attempt);
    // The jittered wait must fall between half the capped delay and the capped delay itself.
    EXPECT_GE(wait, (Duration{capped.secs / 2, capped.nanos / 2}));
    EXPECT_LE(wait, capped);
    const Instant failed_at = h.clock.monotonic_now();
    const Instant due = *checked_add(failed_at, wait);

    // Step to one nanosecond before the wake time.
    h.advance(saturating_sub(due, *checked_add(failed_at, Duration{0, 1})));
    // This real-time pause gives an early retry the chance to show up.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(cb->calls(), attempt) << "retried before its wake time";
    // The next wait must be seeded from a fresh wall-clock reading.
    h.clock.set_wall({1'700'000'000 + 7 * attempt, 250'000'000 + attempt});
    h.advance({0, 1});
    ASSERT_TRUE(eventually([&] { return cb->calls() == attempt + 1; }));
    // The retry starts exactly at the computed wake instant, not merely after it.
    EXPECT_EQ(cb->records().back().at, due);
  }
  // One execution: the first call plus 3 retries makes 4 calls, booked as a single error.
  w.finish();
  EXPECT_EQ(cb->calls(), 4u);
  EXPECT_EQ(h.job(id)->error_count, 1u);
}

// The 10s backoff is never reached on the frozen clock. request_stop has to end the wait, so "E:
// second" is never produced and "E: first" is the text booked.
TEST(Worker, StopEndsARetryWaitAndBooksTheLastFailure) {
  Harness h;
  auto cb = h.callback({"E: first", "E: second"});
  std::string id =
      h.add_job(cb, JobSetup{.max_retries = 5, .retry_backoff = Duration::seconds(10)});
  h.clock.advance(Duration::seconds(1));
  Worker w(h);
  w.send(*h.start_execution(id));
  ASSERT_TRUE(eventually([&] { return h.control->sleepers() == 1; }));
  h.control->request_stop();
  w.finish();  // the frozen clock would never end the wait by itself
  EXPECT_EQ(cb->calls(), 1u);
  Job job = *h.job(id);
  EXPECT_EQ(job.error_count, 1u);
  EXPECT_EQ(job.last_error, "E: first");
  EXPECT_EQ(job.running, 0u);
}

// The stop is requested before the worker starts. With no backoff there is no wait, and the retry
// is still skipped.
TEST(Worker, StopIsCheckedBeforeARetryEvenWithoutBackoff) {
  Harness h;
  auto cb = h.callback({"E: only"});
  std::string id = h.add_job(cb, JobSetup{.max_retries = 3});
  h.clock.advance(Duration::seconds(1));
  auto record = h.start_execution(id);
  // A record already queued at shutdown still gets its first attempt.
  h.control->request_stop();
  {
    Worker w(h);
    w.send(*record);
  }
  EXPECT_EQ(cb->calls(), 1u);
  EXPECT_EQ(h.job(id)->error_count, 1u);
  EXPECT_EQ(h.job(id)->last_error, "E: only");
}

// An exception from the callback is booked with the internal-error prefix and is not retried,
// despite max_retries 2. The next record is still served.
TEST(Worker, InternalFailureIsBookedAndTheWorkerCarriesOn) {
  Harness h;
  auto thrower = h.callback();
  thrower->action = [](size_t) { throw std::runtime_error("lost the interpreter"); };
  auto fine = h.callback();
  std::string bad = h.add_job(thrower, JobSetup{.max_retries = 2});
  std::string good = h.add_job(fine);
  h.clock.advance(Duration::seconds(1));
  {
    Worker w(h);
    w.send(*h.start_execution(bad));
    w.send(*h.start_execution(good));
  }
  EXPECT_EQ(thrower->calls(), 1u) << "an internal failure is not retried";
  Job failed = *h.job(bad);
  EXPECT_EQ(failed.running, 0u);
  EXPECT_EQ(failed.error_count, 1u);
  EXPECT_EQ(failed.last_error,
            "internal error in scheduler worker: lost the interpreter");
  EXPECT_EQ(h.job(good)->run_count, 1u);
  EXPECT_EQ(h.in_flight->size(), 0u);
}

// The interpreter ends threads that touch it while it finalises by
// unwinding them; the execution must not stay running.
TEST(Worker, ForcedUnwindSettlesTheExecutionAndEndsTheThread) {
  // pthread_exit unwinds the worker thread out of run_worker: returned stays false, yet the
  // execution is booked with the bare internal-error text.
  Harness h;
  auto cb = h.callback();
  cb->action = [](size_t) { pthread_exit(nullptr); };
  std::string id = h.add_job(cb);
  h.clock.advance(Duration::seconds(1));
  auto [sender, receiver] = make_dispatch_queue();
  ASSERT_TRUE(sender.send(*h.start_execution(id)));
  std::atomic<bool> returned{false};
  auto thread = NativeThread::start("unwound", [&, receiver = receiver] {
    run_worker(*receiver, h.shared(), *no_hooks());
    returned = true;
  });
  ASSERT_TRUE(thread.ok());
  ASSERT_TRUE(thread.value().join().ok());
  EXPECT_FALSE(returned.load());
  Job job = *h.job(id);
  EXPECT_EQ(job.running, 0u);
  EXPECT_EQ(job.error_count, 1u);
  EXPECT_EQ(job.last_error, "internal error in scheduler worker");
}

// The atomics start at -1, so a value left unset stays distinct from a false result (0).
TEST(Worker, KnowsWhichSchedulerItWorksFor) {
  Harness h;
  Harness other;
  auto cb = h.callback();
  std::atomic<int> mine{-1};
  std::atomic<int> theirs{-1};
  cb->action = [&](size_t) {
    mine = on_worker_thread_of(*h.control);
    theirs = on_worker_thread_of(*other.control);
  };
  std::string id = h.add_job(cb);
  h.clock.advance(Duration::seconds(1));
  {
    Worker w(h);
    w.send(*h.start_execution(id));
  }
  EXPECT_EQ(mine.load(), 1);
  EXPECT_EQ(theirs.load(), 0);
  EXPECT_FALSE(on_worker_thread_of(*h.control)) << "the test thread is no worker";
}

// Each attempt tells the callback which it is and the execution's deadline
// (what an awaitable needs to cancel itself in time).
TEST(Worker, AttemptsKnowTheirNumberAndTheDeadline) {
  // The deadline is the start time (1s) plus the 30s timeout. It stays the same for every retry,
  // while the attempt number counts from 1 up to of = max_retries + 1 = 3.
  Harness h;
  auto cb = h.callback({"E: 1", "E: 2", "E: 3"});
  std::string id =
      h.add_job(cb, JobSetup{.max_retries = 2, .timeout = Duration::seconds(30)});
  h.clock.advance(Duration::seconds(1));
  auto record = h.start_execution(id);
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->deadline.has_value());
  EXPECT_EQ(*record->deadline,
            *checked_add(h.clock.monotonic_now(), Duration::seconds(30)));
  {
    Worker w(h);
    w.send(*record);
  }
  const std::vector<test_support::CallRecord> calls = cb->records();
  ASSERT_EQ(calls.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].attempt, i + 1);
    EXPECT_EQ(calls[i].of, 3u);
    EXPECT_EQ(calls[i].deadline, record->deadline);
  }
}

// A callback that stops itself at the deadline (an awaitable it cancelled)
// ends the execution as a timeout: no retry, booked once as the loop would
// book it, and reported once, whichever of the worker and the loop's sweep
// comes first.
TEST(Worker, ExecutionStoppedAtItsDeadlineIsBookedAsATimeoutOnce) {
  // Both orders must give one call, one timeout and one error, and one report. No loop runs here,
  // so the sweep case calls on_timed_out itself.
  for (const bool sweep_first : {false, true}) {
    SCOPED_TRACE(sweep_first ? "loop's sweep first" : "worker first");
    Harness h;
    auto hooks = std::make_shared<CountingHooks>();
    auto cb = h.callback();
    cb->stop_at_deadline = true;
    std::string id =
        h.add_job(cb, JobSetup{.max_retries = 3, .timeout = Duration::millis(1500)});
    h.clock.advance(Duration::seconds(1));
    auto record = h.start_execution(id);
    ASSERT_TRUE(record.has_value());
    if (sweep_first) {
      // 1s + 2s = 3s, past the 2.5s deadline, so the sweep finds the execution before the worker
      // has run it.
      h.clock.advance(Duration::seconds(2));
      std::vector<std::string> swept =
          h.in_flight->sweep_timed_out(h.clock.monotonic_now());
      ASSERT_EQ(swept.size(), 1u);
      hooks->on_timed_out(h.registry->book_timeouts(swept));
    }
    auto [sender, receiver] = make_dispatch_queue();
    ASSERT_TRUE(sender.send(Dispatch(*record)));
    sender.close();
    // run_worker runs on the test thread. The sender was closed first, so it returns after the
    // single record.
    run_worker(*receiver, h.shared(), *hooks);
    const Job job = *h.job(id);
    EXPECT_EQ(cb->calls(), 1u);
    EXPECT_EQ(job.timeout_count, 1u);
    EXPECT_EQ(job.error_count, 1u);
    EXPECT_EQ(job.run_count, 0u);
    EXPECT_EQ(job.running, 0u);
    EXPECT_EQ(hooks->timed_out(), std::vector<std::string>{id});
    EXPECT_EQ(h.in_flight->size(), 0u);
  }
}

// An execution that holds a cluster lease gives it back when it ends,
// whatever its outcome; one a coroutine took over keeps it (whoever books it
// gives it back).
TEST(Worker, AnExecutionGivesItsLeaseBackWhenItEnds) {
  // released counts how many leases come back: one for a success or a failure, and none when a
  // coroutine takes the execution over.
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> script;
    bool take_over;
    size_t released;
  };
  const Case cases[] = {
      {"succeeded", {}, false, 1},
      {"failed", {"E: 1"}, false, 1},
      {"taken over", {}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.claims = std::make_shared<ClaimBook>();
    auto cb = h.callback(c.script);
    cb->take_over = c.take_over;
    std::string id = h.add_job(cb);
    h.clock.advance(Duration::seconds(1));
    {
      Worker w(h);
      Dispatch record = *h.start_execution(id);
      // The key and slot are arbitrary; the test only checks that the same pair comes back.
      record.lease = RunningLease{"k", 3};
      w.send(std::move(record));
    }
    // The book is closed before draining, and the loop collects every release the worker queued
    // until take_work yields nothing.
    h.claims->close();
    std::vector<RunningLease> released;
    while (std::optional<ClaimWork> work = h.claims->take_work(h.clock.monotonic_now(), h.clock)) {
      for (RunningLease& lease : work->releases) released.push_back(lease);
    }
    ASSERT_EQ(released.size(), c.released);
    if (c.released == 1) {
      EXPECT_EQ(released[0].key, "k");
      EXPECT_EQ(released[0].slot, 3u);
    }
  }
}

// A removed job's callback goes as soon as its last execution is booked,
// not when the worker happens to take its next record, and before the
// worker's after_execution hook (which the extension uses to release what
// the callback let go of).
TEST(Worker, DropsTheCallbackOnceTheExecutionIsBooked) {
  Harness h;
  std::atomic<bool> destroyed{false};
  std::string id;
  {
    // The inner block drops the test's reference, so only the registry and the worker hold the
    // callback. The callback then removes its own job from the registry.
    auto cb = h.callback();
    cb->on_destroy = [&] { destroyed = true; };
    // The job goes away while it runs: the worker's reference is the last.
    cb->action = [&](size_t) { EXPECT_TRUE(h.registry->remove(id)); };
    id = h.add_job(cb);
  }
  h.clock.advance(Duration::seconds(1));
  auto record = h.start_execution(id);
  Worker w(h);
  std::atomic<int> hook_calls{0};
  std::atomic<bool> destroyed_before_hook{false};
  // This is set after construction but before the first send, as hooks() requires.
  w.hooks().after_each = [&] {
    destroyed_before_hook = destroyed.load();
    ++hook_calls;
  };
  w.send(*record);
  // The worker is still alive, waiting for its next record.
  EXPECT_TRUE(eventually([&] { return hook_calls.load() == 1; }));
  EXPECT_TRUE(destroyed_before_hook.load());
  EXPECT_EQ(h.in_flight->size(), 0u);
}


// Executions queued together run in one batch (the interpreter lock taken
// once) and each is booked exactly as if it had run alone.
TEST(WorkerBatches, ReadyRecordsOfEveryKindRunInOneBatchAndBookExactly) {
  // The five callbacks cover success, failure, a stop at the deadline, one retry, and a removed
  // job. All five records are queued at once.
  Harness h;
  Worker w(h);
  CountingHooks& hooks = w.hooks();
  auto fine = h.callback();
  auto failing = h.callback({"E: broke"});
  auto stopped = h.callback();
  stopped->stop_at_deadline = true;
  auto retried = h.callback({"E: once", std::nullopt});
  auto removed = h.callback();
  // Each callback records the batch it ran in through these shared hooks.
  for (auto* cb : {&fine, &failing, &stopped, &retried, &removed}) {
    (*cb)->batches = &hooks;
  }
  const std::string a = h.add_job(fine);
  const std::string b = h.add_job(failing);
  const std::string c = h.add_job(stopped, JobSetup{.timeout = Duration::seconds(5)});
  const std::string d = h.add_job(retried, JobSetup{.max_retries = 1});
  const std::string e = h.add_job(removed);
  h.clock.advance(Duration::seconds(1));
  std::vector<Dispatch> records;
  for (const std::string* id : {&a, &b, &c, &d, &e}) {
    records.push_back(*h.start_execution(*id));
  }
  // e is removed after its execution started, so its record sits in the batch but its callback is
  // never called.
  ASSERT_TRUE(h.registry->remove(e));
  w.send_all(std::move(records));
  w.finish();

  EXPECT_EQ(hooks.opens.load(), 1);
  EXPECT_EQ(hooks.closes.load(), 1);
  for (auto* cb : {&fine, &failing, &stopped, &retried}) {
    for (const CallRecord& call : (*cb)->records()) {
      EXPECT_EQ(call.batch, 1);
      EXPECT_TRUE(call.in_batch);
    }
  }
  EXPECT_EQ(removed->calls(), 0u);
  EXPECT_EQ(retried->calls(), 2u);
  struct Expected {
    const std::string* id;
    uint64_t runs, errors, timeouts;
    std::optional<std::string> last_error;
  };
  for (const Expected& x :
       {Expected{&a, 1, 0, 0, std::nullopt}, Expected{&b, 0, 1, 0, "E: broke"},
        Expected{&d, 1, 0, 0, std::nullopt}}) {
    SCOPED_TRACE(*x.id);
    Job job = *h.job(*x.id);
    EXPECT_EQ(job.running, 0u);
    EXPECT_EQ(job.run_count, x.runs);
    EXPECT_EQ(job.error_count, x.errors);
    EXPECT_EQ(job.timeout_count, x.timeouts);
    EXPECT_EQ(job.last_error, x.last_error);
  }
  // Stopping at the deadline counts as both a timeout and an error, and it is reported through
  // timed_out.
  Job timed = *h.job(c);
  EXPECT_EQ(timed.running, 0u);
  EXPECT_EQ(timed.timeout_count, 1u);
  EXPECT_EQ(timed.error_count, 1u);
  EXPECT_EQ(hooks.timed_out(), std::vector<std::string>{c});
  EXPECT_EQ(h.in_flight->size(), 0u);
}

// The slow callback moves the clock by the whole kBatchBudget. The batch closes after it, and the
// fast record opens a second batch.
TEST(WorkerBatches, ABatchClosesOnceItsBudgetIsSpent) {
  Harness h;
  Worker w(h);
  CountingHooks& hooks = w.hooks();
  auto slow = h.callback();
  slow->batches = &hooks;
  slow->action = [&](size_t) { h.clock.advance(kBatchBudget); };
  auto fast = h.callback();
  fast->batches = &hooks;
  const std::string a = h.add_job(slow);
  const std::string b = h.add_job(fast);
  h.clock.advance(Duration::seconds(1));
  w.send_all({*h.start_execution(a), *h.start_execution(b)});
  w.finish();
  EXPECT_EQ(hooks.opens.load(), 2);
  EXPECT_EQ(slow->records().at(0).batch, 1);
  EXPECT_EQ(fast->records().at(0).batch, 2);
  EXPECT_EQ(h.job(a)->run_count, 1u);
  EXPECT_EQ(h.job(b)->run_count, 1u);
}

// A long job holds its own worker only: the records queued behind it go to
// the next worker while it still runs.
TEST(WorkerBatches, RecordsBehindALongJobGoToAnotherWorker) {
  // Two workers share one receiver. While the slow callback waits at the gate, the other worker
  // must run all three quick records.
  Harness h;
  auto [sender, receiver] = make_dispatch_queue();
  auto gate = std::make_shared<test_support::Gate>();
  auto slow = h.callback();
  slow->gate = gate;
  auto fast = h.callback();
  const std::string a = h.add_job(slow);
  std::vector<std::string> quick;
  for (int i = 0; i < 3; ++i) quick.push_back(h.add_job(fast));
  h.clock.advance(Duration::seconds(1));
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([receiver = receiver, shared = h.shared()] {
      run_worker(*receiver, shared, *no_hooks());
    });
  }
  // The test's copy of the receiver is dropped, so only the workers hold it.
  receiver.reset();
  ASSERT_TRUE(sender.send(*h.start_execution(a)));
  ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
  std::vector<Dispatch> rest;
  for (const std::string& id : quick) rest.push_back(*h.start_execution(id));
  ASSERT_TRUE(sender.send_all(rest));
  EXPECT_TRUE(eventually([&] { return fast->calls() == 3; }));
  // The fast callback is shared by all three quick jobs, so the check also waits for the third
  // booking.
  EXPECT_TRUE(eventually([&] { return h.job(quick[2])->run_count == 1; }));
  EXPECT_EQ(slow->calls(), 1u);
  gate->open();
  sender.close();
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(h.job(a)->run_count, 1u);
  EXPECT_EQ(h.in_flight->size(), 0u);
}

// After the first failure the worker waits out the 1s backoff with the batch closed. The retry
// then runs in a second batch, and opens equal closes at the end.
TEST(WorkerBatches, ARetryBackoffIsWaitedWithTheBatchClosed) {
  Harness h;
  Worker w(h);
  CountingHooks& hooks = w.hooks();
  auto cb = h.callback({"E: first", std::nullopt});
  cb->batches = &hooks;
  const std::string id = h.add_job(
      cb, JobSetup{.max_retries = 1, .retry_backoff = Duration::seconds(1)});
  h.clock.advance(Duration::seconds(1));
  w.send(*h.start_execution(id));
  ASSERT_TRUE(eventually([&] { return cb->calls() == 1 && !hooks.open.load(); }));
  EXPECT_EQ(hooks.closes.load(), 1) << "closed for the wait";
  h.advance(Duration::seconds(1));
  ASSERT_TRUE(eventually([&] { return h.job(id)->run_count == 1; }));
  const std::vector<CallRecord> calls = cb->records();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].in_batch);
  EXPECT_TRUE(calls[1].in_batch);
  EXPECT_EQ(calls[1].batch, 2);
  EXPECT_EQ(hooks.opens.load(), hooks.closes.load());
}

// A coroutine handed to its event loop is booked by whoever completes it,
// not by the worker; until then it counts as running.
TEST(WorkerBatches, ATakenOverExecutionIsLeftToItsTakerToBook) {
  // The worker leaves the execution running and in flight. record_outcome, given the execution id,
  // books it later as its taker would.
  Harness h;
  auto cb = h.callback();
  cb->take_over = true;
  const std::string id = h.add_job(cb);
  h.clock.advance(Duration::seconds(1));
  std::optional<Dispatch> record = h.start_execution(id);
  {
    Worker w(h);
    w.send(*record);
  }
  EXPECT_EQ(cb->calls(), 1u);
  EXPECT_EQ(h.job(id)->running, 1u);
  EXPECT_EQ(h.job(id)->run_count, 0u);
  EXPECT_EQ(h.in_flight->size(), 1u);
  record_outcome(*h.registry, *h.in_flight, record->execution_id,
                 ExecutionOutcome::failure("E: later"));
  Job job = *h.job(id);
  EXPECT_EQ(job.running, 0u);
  EXPECT_EQ(job.error_count, 1u);
  EXPECT_EQ(job.last_error, "E: later");
  EXPECT_EQ(h.in_flight->size(), 0u);
}

}  // namespace
}  // namespace brisklet
