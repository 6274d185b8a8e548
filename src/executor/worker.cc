#include "executor/worker.h"

#include <exception>
#include <utility>

#include "executor/fork.h"
#include "executor/retry.h"
#include "platform/forced_unwind.h"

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

// Sleeps before `attempt` (>= 1) of an execution; a stop request cuts it
// short. Runs on a worker, without any lock held.
void wait_before_retry(SchedulerControl& control, uint64_t execution_id,
                       uint32_t attempt, Duration backoff) {
  if (backoff.is_zero()) return;
  const Clock& clock = control.clock();
  const Duration wait = retry_wait(
      backoff, attempt, retry_jitter_fraction(clock.wall_now(), execution_id, attempt));
  if (wait.is_zero()) return;
  // wait <= 30 s; only a monotonic clock near its end could overflow, and
  // then "never" is the honest wake time.
  const Instant deadline = checked_add(clock.monotonic_now(), wait)
                               .value_or(Instant{UINT64_MAX, kNanosPerSecond - 1});
  control.wait_until(deadline);
}

// Attempts for one execution whose parameters were found, from admission to
// the last attempt. Runs on a worker, without any lock held.
ExecutionOutcome run_attempts(const ExecutorShared& shared, const Dispatch& record,
                              const RunParameters& params, bool& admitted,
                              Attempt& attempt) {
  using Kind = ExecutionOutcome::Kind;
  std::string last_failure;
  for (uint32_t retry = 0;; ++retry) {
    if (retry > 0) {
      wait_before_retry(*shared.control, record.execution_id, retry,
                        params.retry_backoff);
      if (shared.control->stop_requested()) {
        return ExecutionOutcome::failure(std::move(last_failure));
      }
    }
    attempt.number = retry + 1;
    std::optional<std::string> failure;
    if (!admitted) {
      Admission admission = params.callback->admit(attempt);
      switch (admission.kind) {
        case Admission::Kind::kRun:
          admitted = true;
          break;
        case Admission::Kind::kClaimedElsewhere:
          return ExecutionOutcome::of(Kind::kClaimedElsewhere);
        case Admission::Kind::kCoalesced:
          return ExecutionOutcome::of(Kind::kCoalesced);
        case Admission::Kind::kFailed:
          failure = std::move(admission.failure);
          break;
      }
    }
    if (admitted) {
      AttemptResult result = params.callback->call_once(attempt);
      if (result.timed_out) return ExecutionOutcome::of(Kind::kTimedOut);
      if (!result.failure) return ExecutionOutcome::success();
      failure = std::move(result.failure);
    }
    last_failure = std::move(*failure);
    if (retry >= params.max_retries) {
      return ExecutionOutcome::failure(std::move(last_failure));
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

// One Dispatch from lookup to booking. Runs on a worker, without any lock
// held.
BRISKLET_CATCHES_FORCED_UNWIND void execute(const ExecutorShared& shared,
                                            ExecutorHooks& hooks,
                                            const Dispatch& record) {
  std::optional<RunParameters> params;  // dropped after booking
  ExecutionOutcome outcome;
  try {
    params = shared.registry->run_parameters(record.job_id);
    if (!params || !params->callback) {
      outcome = ExecutionOutcome::failure(kJobRemovedMessage);
    } else {
      Attempt attempt{record.job_id,
                      1,
                      params.value().max_retries + 1,
                      record.deadline,
                      &shared.control->clock(),
                      record.tick,
                      params.value().max_instances};
      if (attempt.of == 0) attempt.of = UINT32_MAX;  // max_retries at its limit
      bool admitted = false;
      outcome = run_attempts(shared, record, *params, admitted, attempt);
      if (admitted) params->callback->finish(attempt);
    }
  } catch (const ForcedUnwind&) {
    // The thread is being torn down: still settle the execution so its job
    // does not stay running, then let the unwinding go on.
    try {
      record_outcome(*shared.registry, *shared.in_flight, record.execution_id,
                     ExecutionOutcome::failure(describe_internal_failure(nullptr)));
    } catch (...) {
    }
    throw;
  } catch (const std::exception& e) {
    outcome = ExecutionOutcome::failure(describe_internal_failure(&e));
  } catch (...) {
    outcome = ExecutionOutcome::failure(describe_internal_failure(nullptr));
  }
  record_outcome(*shared.registry, *shared.in_flight, record.execution_id, outcome,
                 &hooks);
}

}  // namespace

std::shared_ptr<ExecutorHooks> no_hooks() {
  static ExecutorHooks* hooks = new ExecutorHooks();  // never destroyed
  return std::shared_ptr<ExecutorHooks>(hooks, [](ExecutorHooks*) {});
}

void record_outcome(JobRegistry& registry, InFlightTable& in_flight,
                    uint64_t execution_id, const ExecutionOutcome& outcome,
                    ExecutorHooks* hooks) {
  std::optional<InFlightExecution> entry = in_flight.remove(execution_id);
  if (!entry || entry->timed_out) return;
  switch (outcome.kind) {
    case ExecutionOutcome::Kind::kTimedOut: {
      std::vector<TimeoutBooking> booked = registry.book_timeouts({entry->job_id});
      if (hooks != nullptr && !booked.empty()) hooks->on_timed_out(booked);
      return;
    }
    case ExecutionOutcome::Kind::kClaimedElsewhere:
      registry.book_skipped(entry->job_id, SkipReason::kClaimedElsewhere);
      return;
    case ExecutionOutcome::Kind::kCoalesced:
      registry.book_skipped(entry->job_id, SkipReason::kCoalesced);
      return;
    case ExecutionOutcome::Kind::kSucceeded:
    case ExecutionOutcome::Kind::kFailed:
      registry.book_outcome(entry->job_id, outcome.error);
      return;
  }
}

void run_worker(DispatchReceiver& receiver, const ExecutorShared& shared,
                ExecutorHooks& hooks) {
  WorkerMark mark(shared.control.get());
  const uint64_t generation = fork_generation();
  while (std::optional<Dispatch> record = receiver.receive()) {
    execute(shared, hooks, *record);
    record.reset();
    hooks.after_execution();
    // In a forked child the queue's mutexes may be held by threads that do
    // not exist here: touching the queue again would hang this thread.
    if (fork_generation() != generation) return;
  }
}

bool on_worker_thread_of(const SchedulerControl& control) {
  return current_worker_control == &control;
}

}  // namespace brisklet
