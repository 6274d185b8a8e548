#include "executor/loop.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "executor/fork.h"
#include "platform/stderr.h"

namespace brisklet {
namespace {

constexpr Instant kLastInstant{UINT64_MAX, kNanosPerSecond - 1};

// How many of a loop's workers have not ended yet, so that the loop can wait
// for them with a time limit (a join cannot be interrupted). Shared by the
// pool and every worker thread of the loop.
class LiveWorkers {
 public:
  void add() {
    MutexLock lock(mutex_);
    ++live_;
  }
  void remove() {
    {
      MutexLock lock(mutex_);
      --live_;
    }
    ended_.notify_all();
  }
  // True once none is left; false when `limit` passed first.
  bool wait_for_none(Duration limit) {
    MutexLock lock(mutex_);
    if (live_ == 0) return true;
    ended_.wait_for(mutex_, limit);
    return live_ == 0;
  }

 private:
  Mutex mutex_;  // taken alone
  CondVar ended_;
  size_t live_ GUARDED_BY(mutex_) = 0;
};

// Counts its worker out when the worker's body ends, also by a forced unwind.
class LiveWorkerGuard {
 public:
  explicit LiveWorkerGuard(std::shared_ptr<LiveWorkers> live)
      : live_(std::move(live)) {}
  ~LiveWorkerGuard() { live_->remove(); }
  LiveWorkerGuard(const LiveWorkerGuard&) = delete;
  LiveWorkerGuard& operator=(const LiveWorkerGuard&) = delete;

 private:
  std::shared_ptr<LiveWorkers> live_;
};

// The body of one worker thread. Not noexcept and no catch-all: the worker
// runs Python, so a forced unwind may pass (platform/thread.h).
void worker_main(
    std::string_view name, std::shared_ptr<DispatchReceiver> receiver,
    const ExecutorShared& shared, ExecutorHooks& hooks,
    std::shared_ptr<LiveWorkers> live) {
  LiveWorkerGuard counted(std::move(live));
  try {
    if (hooks.on_worker_start(name).ok()) run_worker(*receiver, shared, hooks);
  } catch (const std::exception&) {
    // The worker ends; what it took is booked, and records it would have
    // taken go to the other workers or are settled by the loop.
  }
  // Leave the queue first: once the last worker is gone, sends fail and the
  // loop settles what it could not hand over.
  receiver.reset();
  hooks.on_worker_exit();
}

// The loop's workers and the sending end of their queue. Shutting down
// (also from the destructor, when an unwind leaves run_loop) closes the
// queue and waits for every worker. Each worker holds its own references to
// the shared objects and the hooks, so a worker the loop stopped waiting
// for (a second interrupt while draining) finishes on its own.
class WorkerPool {
 public:
  explicit WorkerPool(DispatchSender sender)
      : sender_(std::move(sender)), live_(std::make_shared<LiveWorkers>()) {}
  ~WorkerPool() { (void)shut_down(nullptr); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  DispatchSender& sender() { return sender_; }
  const std::shared_ptr<LiveWorkers>& live() const { return live_; }
  void add(NativeThread thread) { threads_.push_back(std::move(thread)); }

  // Closes the queue and waits for the workers to end. With a watch, it is
  // polled every interval meanwhile; when it asks to stop, the workers are
  // left to finish on their own and the result is false.
  bool shut_down(LoopWatch* watch) {
    sender_.close();
    if (watch != nullptr) {
      while (!live_->wait_for_none(watch->interval())) {
        if (watch->poll()) {
          for (NativeThread& thread : threads_) thread.detach();
          threads_.clear();
          return false;
        }
      }
    }
    for (NativeThread& thread : threads_) (void)thread.join();
    threads_.clear();
    return true;
  }

  // In a child made by fork() (the loop's own thread forked): the workers,
  // and whoever holds the queue's mutexes, stayed in the parent.
  void abandon_in_forked_child() {
    for (NativeThread& thread : threads_) thread.forget_in_forked_child();
    threads_.clear();
    sender_.abandon_in_forked_child();
  }

 private:
  DispatchSender sender_;
  std::shared_ptr<LiveWorkers> live_;
  std::vector<NativeThread> threads_;  // creation order
};

// Books executions the loop booked as started but that no worker will run:
// the queue has no receiver left. Loop thread, no lock held.
void settle_undelivered(const ExecutorShared& shared, std::vector<Dispatch> records) {
  for (const Dispatch& record : records) {
    post_outcome(*shared.in_flight, record.execution_id,
                 ExecutionOutcome::failure(kNoWorkerLeftMessage));
  }
  book_posted(*shared.registry, *shared.in_flight);
}

// Started executions are sent in small batches: one queue lock and one
// wake-up per batch instead of per record, which matters when thousands of
// jobs fall due together. Booking a batch takes tens of microseconds, so
// the first record waits no longer than that.
constexpr size_t kDispatchBatch = 32;

// Sends `batch` to the workers and empties it. When no worker is left, the
// batch and whatever is stranded in the queue are settled instead and the
// result is false. Loop thread, no lock held.
bool hand_over(const ExecutorShared& shared, DispatchSender& sender,
               std::vector<Dispatch>& batch) {
  if (sender.send_all(batch)) return true;
  std::vector<Dispatch> undelivered = sender.take_unreceived();
  for (Dispatch& record : batch) undelivered.push_back(std::move(record));
  batch.clear();
  settle_undelivered(shared, std::move(undelivered));
  return false;
}

// How far ahead of their due time keyed ticks are claimed, and how often
// the loop looks for them: the lead (at least the difference) must cover a
// round trip for every job at once. A replica that dies or shuts down loses
// the ticks it claimed ahead: at most this much of its schedule.
constexpr Duration kClaimAhead = Duration::millis(500);
constexpr Duration kLookAheadEvery = Duration::millis(100);
// A claim made ahead is kept this long past its tick's patience for the
// execution that is to use it, then dropped.
constexpr Duration kClaimLinger = Duration::seconds(2);
// How long a run asked for by run_job() waits for its lease.
constexpr Duration kLeasePatience = Duration::seconds(1);

// Books executions that were not run after all.
void book_skipped(const ExecutorShared& shared,
                  const std::vector<std::pair<uint64_t, SkipReason>>& skipped) {
  using Kind = ExecutionOutcome::Kind;
  for (const auto& [execution, reason] : skipped) {
    const Kind kind = reason == SkipReason::kClaimedElsewhere ? Kind::kClaimedElsewhere
                      : reason == SkipReason::kCoalesced      ? Kind::kCoalesced
                                                              : Kind::kUnclaimed;
    post_outcome(*shared.in_flight, execution, ExecutionOutcome::of(kind));
  }
  if (!skipped.empty()) book_posted(*shared.registry, *shared.in_flight);
}

// Ends a loop's use of the claim book: what still waits for a claim is
// booked unclaimed. Loop thread, no lock held.
void close_claims(const ExecutorShared& shared) {
  if (!shared.claims) return;
  SettledRuns left = shared.claims->close();
  book_skipped(shared, left.skipped);
  for (const Dispatch& record : left.to_run) {
    // Won but never handed out: nothing ran, and the lease goes back.
    if (record.lease) shared.claims->release(*record.lease);
    post_outcome(*shared.in_flight, record.execution_id,
                 ExecutionOutcome::of(ExecutionOutcome::Kind::kUnclaimed));
  }
  book_posted(*shared.registry, *shared.in_flight);
}

// How the passes ended.
enum class PassesEnd { kStopped, kForked };

// The passes, until a stop is seen. Loop thread, without the interpreter
// lock.
Result<PassesEnd> run_passes(const ExecutorShared& shared, DispatchSender& sender,
                             ExecutorHooks& hooks, LoopWatch* watch) {
  JobRegistry& registry = *shared.registry;
  InFlightTable& in_flight = *shared.in_flight;
  ExecutionCounter& counter = *shared.counter;
  SchedulerControl& control = *shared.control;
  const Clock& clock = control.clock();

  // Built once: runs under the registry mutex for each started tick and
  // takes the in-flight mutex inside it.
  const std::string* current_id = nullptr;
  const Instant* current_start = nullptr;
  std::optional<uint64_t> started;
  const std::function<void(const std::optional<Instant>&)> on_started =
      [&](const std::optional<Instant>& deadline) {
        started = counter.take();
        in_flight.insert(*started,
                         InFlightExecution{*current_id, deadline, false, *current_start});
      };

  ClaimBook* claims = shared.claims.get();
  if (claims != nullptr) claims->open([&control] { control.nudge_loop(); });
  Instant next_look_ahead{};
  // Ticks due up to here were handed to the book already. A tick that comes
  // due earlier than that later on (a job resumed or added just now) is
  // claimed when it is due instead.
  Instant looked_ahead_to{};

  std::vector<Dispatch> batch;
  batch.reserve(kDispatchBatch);
  // Keyed executions whose claims were answered (or given up): the won ones
  // join the batch, whatever its size (a hand-over settles any that no
  // worker is left to take), the others are booked.
  const auto take_settled = [&] {
    SettledRuns settled = claims->take_settled(clock.monotonic_now());
    book_skipped(shared, settled.skipped);
    for (Dispatch& record : settled.to_run) batch.push_back(std::move(record));
    return batch.size() < kDispatchBatch || hand_over(shared, sender, batch);
  };
  // A keyed execution waits in the claim book; the others go to the workers.
  // Claims made ahead settle as they are parked, so the book is read every
  // batch: thousands of ticks due together start as they are taken.
  size_t parked = 0;
  const auto started_run = [&](Dispatch record, const TickResult& result,
                               Instant pass_start, Duration patience) {
    if (claims != nullptr && result.key) {
      claims->park(ParkedRun{std::move(record), *result.key, result.max_instances,
                             checked_add(pass_start, patience).value_or(kLastInstant)});
      return ++parked % kDispatchBatch != 0 || take_settled();
    }
    batch.push_back(std::move(record));
    return batch.size() < kDispatchBatch || hand_over(shared, sender, batch);
  };
  while (!control.stop_requested()) {
    const Instant pass_start = clock.monotonic_now();
    current_start = &pass_start;
    if (claims != nullptr && pass_start >= next_look_ahead) {
      next_look_ahead = checked_add(pass_start, kLookAheadEvery).value_or(kLastInstant);
      const Instant until = checked_add(pass_start, kClaimAhead).value_or(kLastInstant);
      claims->want(registry.upcoming_keyed_ticks(looked_ahead_to, until), kClaimLinger);
      looked_ahead_to = until;
    }

    // Outcomes that a worker posted before a long job of its batch: booked
    // now, so that the job's next tick sees it finished.
    book_posted(registry, in_flight, &hooks);
    // Outcome events want each timeout's planned start; only then is it
    // collected.
    std::vector<std::pair<double, Instant>> timing;
    const bool listening = registry.listening();
    std::vector<std::string> timed_out =
        in_flight.sweep_timed_out(pass_start, listening ? &timing : nullptr);
    if (!timed_out.empty()) {
      std::vector<TimeoutBooking> booked =
          registry.book_timeouts(timed_out, listening ? &timing : nullptr);
      if (!booked.empty()) hooks.on_timed_out(booked);
    }

    std::vector<std::string> due = registry.due_job_ids(pass_start);
    // Resolved once per pass, before any lock: it may read a zone file.
    const TimeZone& zone = registry.local_zone();
    Status failure = Ok{};
    for (std::string& id : due) {
      if (control.stop_requested()) break;
      current_id = &id;
      started.reset();
      Result<TickResult> tick =
          registry.take_due_tick(id, pass_start, zone, on_started);
      if (!tick.ok()) {
        failure = std::move(tick).take_error();
        break;
      }
      const TickResult& taken = tick.value();
      if (taken.kind == TickKind::kCoalesced && claims != nullptr && taken.key &&
          taken.tick) {
        claims->forget(*taken.key, *taken.tick);
      }
      if (taken.kind != TickKind::kStarted || !started) continue;
      if (listening) in_flight.set_planned(*started, taken.planned);
      if (!started_run(Dispatch{std::move(id), *started, taken.deadline, taken.tick, {}},
                       taken, pass_start, taken.patience)) {
        break;
      }
    }
    // Executions asked for by run_job(): started like a tick, with no tick
    // of the schedule to name.
    if (failure.ok() && registry.has_run_requests() && !control.stop_requested()) {
      for (std::string& id : registry.take_run_requests()) {
        current_id = &id;
        started.reset();
        TickResult run = registry.take_requested_run(id, pass_start, on_started);
        if (run.kind != TickKind::kStarted || !started) continue;
        if (listening) in_flight.set_planned(*started, run.planned);
        if (!started_run(Dispatch{std::move(id), *started, run.deadline, std::nullopt, {}},
                         run, pass_start, kLeasePatience)) {
          break;
        }
      }
    }
    if (claims != nullptr) (void)take_settled();
    registry.deliver_events();
    // Whatever was booked is handed over, also on the way out of a failure.
    if (!batch.empty()) (void)hand_over(shared, sender, batch);
    if (!failure.ok()) return std::move(failure).take_error();

    const Duration longest = watch != nullptr
                                 ? std::min(kLongestLoopSleep, watch->interval())
                                 : kLongestLoopSleep;
    Instant wake = checked_add(clock.monotonic_now(), longest).value_or(kLastInstant);
    if (std::optional<Instant> next_due = registry.earliest_next_due()) {
      wake = std::min(wake, *next_due);
    }
    if (std::optional<Instant> deadline = in_flight.earliest_deadline()) {
      wake = std::min(wake, *deadline);
    }
    if (claims != nullptr) {
      if (std::optional<Instant> give_up = claims->earliest_give_up()) {
        wake = std::min(wake, *give_up);
      }
    }
    control.wait_for_pass(wake);
    if (watch != nullptr) {
      const uint64_t generation = fork_generation();
      // What the watch runs (a signal handler) may stop the loop, or even
      // fork the process.
      if (watch->poll()) control.request_stop();
      if (fork_generation() != generation) return PassesEnd::kForked;
    }
  }
  return PassesEnd::kStopped;
}

std::string describe_loop_failure(const std::exception* e) {
  std::string text = "internal error in scheduler loop";
  if (e != nullptr) {
    text += ": ";
    text += e->what();
  }
  return text;
}

}  // namespace

std::string worker_thread_name(size_t index) {
  return std::string("brisklet-worker-") + std::to_string(index);
}

Status run_loop(const ExecutorShared& shared, size_t max_workers,
                std::shared_ptr<ExecutorHooks> hooks, const ThreadSpawner& spawn,
                LoopWatch* watch) {
  if (max_workers == 0) {
    return Error{ErrorKind::kInvalidValue, "max_workers must be at least 1"};
  }
  // Records sent while the last worker was ending are settled by that
  // worker as it lets go, not when the loop stops, which may be never.
  auto queue = make_dispatch_queue([shared](std::vector<Dispatch> stranded) {
    settle_undelivered(shared, std::move(stranded));
  });
  WorkerPool pool(std::move(queue.first));
  std::shared_ptr<DispatchReceiver> receiver = std::move(queue.second);
  for (size_t i = 0; i < max_workers; ++i) {
    pool.live()->add();
    Result<NativeThread> thread =
        spawn(worker_thread_name(i), [name = worker_thread_name(i), receiver, shared,
                                      hooks, live = pool.live()]() mutable {
          worker_main(name, std::move(receiver), shared, *hooks, std::move(live));
        });
    if (!thread.ok()) {
      pool.live()->remove();
      receiver.reset();
      (void)pool.shut_down(nullptr);
      return Error{
          ErrorKind::kThreadStartFailed,
          "failed to spawn scheduler worker thread: " + thread.error().message};
    }
    pool.add(std::move(thread).value());
  }
  // From here on only the workers hold the receiving end, so a send fails
  // once none of them is left.
  receiver.reset();

  Result<PassesEnd> passes = PassesEnd::kStopped;
  try {
    passes = run_passes(shared, pool.sender(), *hooks, watch);
  } catch (const std::exception& e) {
    // No catch-all: the hooks take the interpreter lock, so a forced unwind
    // may pass here (platform/thread.h); the pool's destructor then closes
    // the queue and joins.
    passes = internal_error(describe_loop_failure(&e));
  }
  if (passes.ok() && passes.value() == PassesEnd::kForked) {
    pool.abandon_in_forked_child();
    return Ok{};
  }
  // A watch that asks to stop while the loop waits for its workers gives up
  // the wait; the workers then finish, and settle what they took, alone.
  if (pool.shut_down(watch)) {
    // Only when every worker ended early can records be left queued.
    settle_undelivered(shared, pool.sender().take_unreceived());
    hooks->on_loop_end();
  }
  // After the workers and what they handed over: the leases they gave back
  // are queued before the book reports its end.
  close_claims(shared);
  if (!passes.ok()) return std::move(passes).take_error();
  return Ok{};
}

void report_loop_failure_on_stderr(const Error& error) {
  write_stderr_line("brisklet: the background scheduler loop stopped: " +
                    error.message);
}

Result<BackgroundLoop> BackgroundLoop::start(ExecutorShared shared, size_t max_workers,
                                             std::shared_ptr<ExecutorHooks> hooks,
                                             ThreadSpawner spawn,
                                             LoopFailureReporter report,
                                             std::shared_ptr<const void> keep_alive) {
  auto outcome = std::make_shared<Outcome>();
  Result<NativeThread> thread =
      spawn("brisklet",
            [shared = std::move(shared), max_workers, hooks = std::move(hooks), spawn,
             report = std::move(report), outcome, keep_alive = std::move(keep_alive)] {
              Status status = run_loop(shared, max_workers, hooks, spawn);
              if (!status.ok()) {
                // Said at once: nobody may call shutdown() for a long time.
                if (report) report(status.error());
                outcome->failure = std::move(status).take_error();
              }
              outcome->ended.store(true, std::memory_order_release);
            });
  if (!thread.ok()) {
    return Error{ErrorKind::kThreadStartFailed,
                 "failed to start background thread: " + thread.error().message};
  }
  BackgroundLoop loop;
  loop.thread_ = std::move(thread).value();
  loop.outcome_ = std::move(outcome);
  return loop;
}

bool BackgroundLoop::ended() const {
  return outcome_ == nullptr || outcome_->ended.load(std::memory_order_acquire);
}

Status BackgroundLoop::join() {
  if (!thread_.joinable()) return Ok{};
  Status joined = thread_.join();
  if (!joined.ok()) return joined;
  if (!outcome_->failure) return Ok{};
  Error failure = std::move(*outcome_->failure);
  outcome_->failure.reset();
  return failure;
}

}  // namespace brisklet
