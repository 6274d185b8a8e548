#include "executor/worker.h"

#include <exception>
#include <utility>

#include "executor/fork.h"
#include "executor/retry.h"

namespace brisklet {
namespace {

// The control of the Scheduler whose worker the current thread is, while
// it is inside run_worker. A plain pointer: trivially destructible, so safe
// on threads that outlive static destruction.
thread_local const SchedulerControl* current_worker_control = nullptr;

class WorkerMark {
 public:
  explicit WorkerMark(const SchedulerControl* control)
      : previous_(std::exchange(current_worker_control, control)) {}
  ~WorkerMark() { current_worker_control = previous_; }
  WorkerMark(const WorkerMark&) = delete;
  WorkerMark& operator=(const WorkerMark&) = delete;

 private:
  const SchedulerControl* previous_;
};

// Sleeps before `attempt` (>= 1) of an execution, with the batch closed; a
// stop request cuts it short. Runs on a worker, without any lock held.
void wait_before_retry(SchedulerControl& control, ExecutorHooks& hooks,
                       uint64_t execution_id, uint32_t attempt, Duration backoff) {
  if (backoff.is_zero()) return;
  const Clock& clock = control.clock();
  const Duration wait = retry_wait(
      backoff, attempt, retry_jitter_fraction(process_retry_seed(), execution_id, attempt));
  if (wait.is_zero()) return;
  // wait <= 30 s; only a monotonic clock near its end could overflow, and
  // then "never" is the honest wake time.
  const Instant deadline = checked_add(clock.monotonic_now(), wait)
                               .value_or(Instant{UINT64_MAX, kNanosPerSecond - 1});
  hooks.close_batch();
  control.wait_until(deadline);
  hooks.open_batch();
}

// Attempts for one execution whose parameters were found, to the last one.
// Runs on a worker, inside its open batch.
ExecutionOutcome run_attempts(const ExecutorShared& shared, ExecutorHooks& hooks,
                              const RunParameters& params, Attempt& attempt) {
  using Kind = ExecutionOutcome::Kind;
  std::string last_failure;
  for (uint32_t retry = 0;; ++retry) {
    if (retry > 0) {
      wait_before_retry(*shared.control, hooks, attempt.execution_id, retry,
                        params.retry_backoff);
      if (shared.control->stop_requested()) {
        return ExecutionOutcome::failure(std::move(last_failure)).after(retry);
      }
    }
    attempt.number = retry + 1;
    AttemptResult result = params.callback->call_once(attempt);
    if (result.handed_off) return ExecutionOutcome::of(Kind::kTakenOver);
    if (result.timed_out) return ExecutionOutcome::of(Kind::kTimedOut).after(retry + 1);
    if (!result.failure) return ExecutionOutcome::success().after(retry + 1);
    last_failure = std::move(*result.failure);
    if (retry >= params.max_retries) {
      return ExecutionOutcome::failure(std::move(last_failure)).after(retry + 1);
    }
  }
}

std::string describe_internal_failure(const std::exception* e) {
  std::string text = kWorkerFailureMessage;
  if (e != nullptr) {
    text += ": ";
    text += e->what();
  }
  return text;
}

// The executions one worker runs together, from the first record taken to
// their booking. Lives on the worker's stack; booking happens once, from
// book() or, when a forced unwind ends the thread (or a failure escapes),
// from the destructor: cleanup by destructor alone, because a handler that
// caught the unwind would have to rethrow it, which not every C++ runtime
// can do.
class Batch {
 public:
  Batch(const ExecutorShared& shared, ExecutorHooks& hooks)
      : shared_(shared), hooks_(hooks) {}
  ~Batch() {
    if (booked_) return;
    try {
      // The entry that was running when the thread was ended has no outcome.
      if (!entries_.empty() && !entries_.back().posted) {
        post_outcome(*shared_.in_flight, entries_.back().record.execution_id,
                     ExecutionOutcome::failure(describe_internal_failure(nullptr)));
      }
      book(nullptr);
    } catch (const std::exception&) {
      // Out of memory while the thread ends: those executions stay running.
    }
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void add(Dispatch record) { entries_.push_back(Entry{std::move(record), {}, false}); }

  // Runs the record added last and posts its outcome. Runs on the worker,
  // inside its open batch.
  void run_last() {
    Entry& entry = entries_.back();
    ExecutionOutcome outcome;
    try {
      outcome = execute(entry);
    } catch (const std::exception& e) {
      outcome = ExecutionOutcome::failure(describe_internal_failure(&e));
    }
    post_outcome(*shared_.in_flight, entry.record.execution_id, outcome);
    entry.posted = true;
  }

  // Books what was posted (the loop may have booked some already), then lets
  // go of the callbacks (the last reference to a removed job's may go
  // here). Outside the batch.
  void book(ExecutorHooks* hooks) {
    booked_ = true;
    book_posted(*shared_.registry, *shared_.in_flight, hooks);
    entries_.clear();
  }

 private:
  struct Entry {
    Dispatch record;
    std::optional<RunParameters> params;  // kept until booked
    bool posted;
  };

  ExecutionOutcome execute(Entry& entry) {
    ExecutionOutcome outcome = run_record(entry);
    // A coroutine handed over keeps its lease until it ends.
    if (entry.record.lease && outcome.kind != ExecutionOutcome::Kind::kTakenOver &&
        shared_.claims) {
      shared_.claims->release(std::move(*entry.record.lease));
      entry.record.lease.reset();
    }
    return outcome;
  }

  ExecutionOutcome run_record(Entry& entry) {
    const Dispatch& record = entry.record;
    entry.params = shared_.registry->run_parameters(record.job_id);
    if (!entry.params || !entry.params->callback) {
      return ExecutionOutcome::failure(kJobRemovedMessage);
    }
    const RunParameters& params = *entry.params;
    Attempt attempt{record.job_id,
                    record.execution_id,
                    1,
                    params.max_retries + 1,
                    record.deadline,
                    &shared_.control->clock(),
                    record.tick,
                    params.max_instances,
                    params.retry_backoff,
                    record.lease};
    if (attempt.of == 0) attempt.of = UINT32_MAX;  // max_retries at its limit
    return run_attempts(shared_, hooks_, params, attempt);
  }

  const ExecutorShared& shared_;
  ExecutorHooks& hooks_;
  std::vector<Entry> entries_;
  bool booked_ = false;
};

}  // namespace

std::shared_ptr<ExecutorHooks> no_hooks() {
  static ExecutorHooks* hooks = new ExecutorHooks();  // never destroyed
  return std::shared_ptr<ExecutorHooks>(hooks, [](ExecutorHooks*) {});
}

void post_outcome(InFlightTable& in_flight, uint64_t execution_id,
                  const ExecutionOutcome& outcome) {
  using Kind = ExecutionOutcome::Kind;
  using Finished = FinishedExecution::Kind;
  switch (outcome.kind) {
    case Kind::kTakenOver:
      return;
    case Kind::kTimedOut:
      return in_flight.finish(execution_id, Finished::kTimedOut, std::nullopt,
                              outcome.attempts);
    case Kind::kClaimedElsewhere:
      return in_flight.finish(execution_id, Finished::kClaimedElsewhere, std::nullopt);
    case Kind::kCoalesced:
      return in_flight.finish(execution_id, Finished::kCoalesced, std::nullopt);
    case Kind::kUnclaimed:
      return in_flight.finish(execution_id, Finished::kUnclaimed, std::nullopt);
    case Kind::kSucceeded:
    case Kind::kFailed:
      return in_flight.finish(execution_id, Finished::kRan, outcome.error,
                              outcome.attempts);
  }
}

void book_posted(JobRegistry& registry, InFlightTable& in_flight, ExecutorHooks* hooks) {
  std::vector<FinishedExecution> done = in_flight.take_unbooked();
  if (done.empty()) return;
  std::vector<TimeoutBooking> booked = registry.book_finished(done);
  if (hooks != nullptr && !booked.empty()) hooks->on_timed_out(booked);
}

void record_outcome(JobRegistry& registry, InFlightTable& in_flight,
                    uint64_t execution_id, const ExecutionOutcome& outcome,
                    ExecutorHooks* hooks) {
  post_outcome(in_flight, execution_id, outcome);
  book_posted(registry, in_flight, hooks);
}

void run_worker(DispatchReceiver& receiver, const ExecutorShared& shared,
                ExecutorHooks& hooks) {
  WorkerMark mark(shared.control.get());
  const uint64_t generation = fork_generation();
  const Clock& clock = shared.control->clock();
  for (;;) {
    {
      if (!receiver.wait_for_work()) return;
      // The records are taken only once the batch is open: none waits here
      // for the interpreter lock while another worker could run it.
      hooks.open_batch();
      Batch batch(shared, hooks);
      const Instant opened = clock.monotonic_now();
      while (std::optional<Dispatch> next = receiver.try_receive()) {
        batch.add(std::move(*next));
        next.reset();
        batch.run_last();
        // In a forked child the queue's mutexes may be held by threads that
        // do not exist here: touching the queue again would hang this thread.
        if (fork_generation() != generation) break;
        if (saturating_sub(clock.monotonic_now(), opened) >= kBatchBudget) break;
      }
      hooks.close_batch();
      batch.book(&hooks);
    }
    hooks.after_execution();
    if (fork_generation() != generation) return;
  }
}

bool on_worker_thread_of(const SchedulerControl& control) {
  return current_worker_control == &control;
}

}  // namespace brisklet
