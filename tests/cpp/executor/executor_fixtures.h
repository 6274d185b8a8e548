// Test doubles for the worker and loop tests: a scripted Callback that can
// hold its callers at a gate, counting hooks, and a Harness that owns the
// shared objects with a ManualClock and starts executions the way the loop
// does.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "executor/loop.h"
#include "executor/worker.h"
#include "registry/job.h"
#include "registry/registry.h"
#include "support/manual_clock.h"

namespace brisklet::test_support {

// A gate that callers wait at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mutex_
  int waiting_ = 0;    // guarded by mutex_
};

struct CallRecord {
  std::string thread_name;
  Instant at;
  bool on_worker_thread = false;
  uint32_t attempt = 0;  // Attempt::number
  uint32_t of = 0;       // Attempt::of
  std::optional<Instant> deadline;
  int batch = 0;          // CountingHooks::opens when called (0: no hooks set)
  bool in_batch = false;  // whether that batch was open
};

class CountingHooks;

// Answers each call with the next scripted result (the last one repeats),
// after an optional action and an optional gate. Records every call.
class ScriptedCallback final : public Callback {
 public:
  ScriptedCallback(const Clock& clock, std::vector<std::optional<std::string>> script,
                   const SchedulerControl* control = nullptr)
      : clock_(clock), script_(std::move(script)), control_(control) {}
  ~ScriptedCallback() override {
    if (on_destroy) on_destroy();
  }

  AttemptResult call_once(const Attempt& attempt) override {
    CallRecord record;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    record.thread_name = name;
    record.at = clock_.monotonic_now();
    record.on_worker_thread = control_ != nullptr && on_worker_thread_of(*control_);
    record.attempt = attempt.number;
    record.of = attempt.of;
    record.deadline = attempt.deadline;
    note_batch(record);
    size_t index;
    {
      std::lock_guard lock(mutex_);
      index = calls_.size();
      calls_.push_back(record);
    }
    if (action) action(index);
    if (gate) gate->pass();
    if (stop_at_deadline) return AttemptResult::stopped_at_deadline();
    if (take_over) return AttemptResult::taken_over();
    if (script_.empty()) return AttemptResult::success();
    const std::optional<std::string>& scripted =
        script_[std::min(index, script_.size() - 1)];
    return scripted ? AttemptResult::failed(*scripted) : AttemptResult::success();
  }

  inline void note_batch(CallRecord& record) const;

  size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::vector<CallRecord> records() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::function<void(size_t call_index)> action;  // set before use
  std::shared_ptr<Gate> gate;                     // set before use
  std::function<void()> on_destroy;               // set before use
  // Answer as an awaitable cancelled at its deadline would.
  bool stop_at_deadline = false;  // set before use
  // Answer as a coroutine handed to its event loop would.
  bool take_over = false;  // set before use
  // Whose batches the calls are recorded in.
  const CountingHooks* batches = nullptr;  // set before use

 private:
  const Clock& clock_;
  const std::vector<std::optional<std::string>> script_;
  const SchedulerControl* control_;
  mutable std::mutex mutex_;
  std::vector<CallRecord> calls_;  // guarded by mutex_
};

class CountingHooks : public ExecutorHooks {
 public:
  Status on_worker_start(std::string_view name) override {
    {
      std::lock_guard lock(mutex_);
      names_.emplace_back(name);
    }
    starts.fetch_add(1);
    if (start_gate) start_gate->pass();
    if (refuse_start) return internal_error("refused");
    return Ok{};
  }
  void on_worker_exit() override { exits.fetch_add(1); }
  void open_batch() override {
    opens.fetch_add(1);
    open.store(true);
  }
  void close_batch() override {
    open.store(false);
    closes.fetch_add(1);
  }
  void after_execution() override {
    if (after_each) after_each();
  }
  void on_timed_out(const std::vector<TimeoutBooking>& booked) override {
    std::lock_guard lock(mutex_);
    for (const TimeoutBooking& b : booked) timed_out_.push_back(b.job_id);
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  std::vector<std::string> timed_out() const {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

  std::atomic<int> starts{0};
  std::atomic<int> exits{0};
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<bool> open{false};  // meaningful with one worker
  bool refuse_start = false;         // set before use
  std::shared_ptr<Gate> start_gate;  // set before use
  std::function<void()> after_each;  // set before use

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;      // guarded by mutex_
  std::vector<std::string> timed_out_;  // guarded by mutex_
};

void ScriptedCallback::note_batch(CallRecord& record) const {
  if (batches == nullptr) return;
  record.batch = batches->opens.load();
  record.in_batch = batches->open.load();
}

struct JobSetup {
  uint64_t period_secs = 1;
  uint32_t max_retries = 0;
  Duration retry_backoff{};
  std::optional<Duration> timeout = std::nullopt;
  uint32_t max_instances = 1;
  std::optional<std::string> key = std::nullopt;  // cluster mode
};

// The shared objects of one Scheduler, on a ManualClock.
class Harness {
 public:
  Harness() : Harness(nullptr) {}
  // `reader`, when given, is the clock the registry and the control read
  // (typically a wrapper around `clock`); it must outlive the harness.
  // `zone_source` is where the registry finds the local time zone.
  explicit Harness(const Clock* reader, ZoneSource zone_source = local_time_zone)
      : registry(std::make_shared<JobRegistry>(reader ? *reader : clock, zone_source)),
        in_flight(std::make_shared<InFlightTable>()),
        counter(std::make_shared<ExecutionCounter>()),
        control(std::make_shared<SchedulerControl>(reader ? *reader : clock)) {}
  // Cluster mode, when a test sets it before the loop or workers start.
  std::shared_ptr<ClaimBook> claims;

  ExecutorShared shared() const { return {registry, in_flight, counter, control, claims}; }

  std::shared_ptr<ScriptedCallback> callback(
      std::vector<std::optional<std::string>> script = {}) {
    return std::make_shared<ScriptedCallback>(clock, std::move(script), control.get());
  }

  std::string add_job(std::shared_ptr<Callback> cb, const JobSetup& setup = {}) {
    JobOptions options;
    options.max_retries = setup.max_retries;
    options.retry_backoff = setup.retry_backoff;
    options.timeout = setup.timeout;
    options.max_instances = setup.max_instances;
    Result<Job> job = make_job("job", Interval{setup.period_secs}, options);
    EXPECT_TRUE(job.ok());
    if (job.ok()) job.value().key = setup.key;
    Result<std::string> id = registry->insert(std::move(job).value(), std::move(cb));
    EXPECT_TRUE(id.ok());
    return id.ok() ? id.value() : std::string();
  }

  std::optional<Job> job(const std::string& id) const {
    for (Job& j : registry->snapshot_all()) {
      if (j.id == id) return j;
    }
    return std::nullopt;
  }

  // Books one tick of a due job as the loop does and returns the record to
  // dispatch; nothing when the tick did not start an execution.
  std::optional<Dispatch> start_execution(const std::string& id) {
    Instant now = clock.monotonic_now();
    std::optional<uint64_t> execution_id;
    Result<TickResult> tick =
        registry->take_due_tick(id, now, [&](const std::optional<Instant>& deadline) {
          execution_id = counter->take();
          in_flight->insert(*execution_id, InFlightExecution{id, deadline, false});
        });
    EXPECT_TRUE(tick.ok());
    if (!tick.ok() || tick.value().kind != TickKind::kStarted) return std::nullopt;
    return Dispatch{id, *execution_id, tick.value().deadline, tick.value().tick};
  }

  // Moves the clock and lets every sleeper on the control notice.
  void advance(Duration d) {
    clock.advance(d);
    control->wake_waiters();
  }

  ManualClock clock;
  std::shared_ptr<JobRegistry> registry;
  std::shared_ptr<InFlightTable> in_flight;
  std::shared_ptr<ExecutionCounter> counter;
  std::shared_ptr<SchedulerControl> control;
};

// Hands hooks that live on the test's stack to a loop that joins its
// workers before the test ends.
inline std::shared_ptr<ExecutorHooks> lend(ExecutorHooks& hooks) {
  return std::shared_ptr<ExecutorHooks>(&hooks, [](ExecutorHooks*) {});
}

// run_loop on a thread of its own; the destructor stops and joins it.
class LoopThread {
 public:
  LoopThread(Harness& h, size_t workers, std::shared_ptr<ExecutorHooks> hooks,
             ThreadSpawner spawn = NativeThread::start)
      : harness_(h), thread_([this, &h, workers, hooks, spawn] {
          Status s = run_loop(h.shared(), workers, hooks, spawn);
          std::lock_guard lock(mutex_);
          status_ = std::move(s);
          finished_ = true;
        }) {}
  LoopThread(Harness& h, size_t workers, ExecutorHooks& hooks,
             ThreadSpawner spawn = NativeThread::start)
      : LoopThread(h, workers, lend(hooks), std::move(spawn)) {}
  ~LoopThread() { stop(); }

  // Requests a stop and waits for run_loop to return.
  void stop() {
    harness_.control->request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  Status status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  Harness& harness_;
  mutable std::mutex mutex_;
  bool finished_ = false;  // guarded by mutex_
  Status status_ = Ok{};   // guarded by mutex_
  std::thread thread_;
};

}  // namespace brisklet::test_support
