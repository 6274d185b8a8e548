#include "executor/loop.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/forced_unwind.h"
#include "platform/stderr.h"

namespace brisklet {
namespace {

constexpr Instant kLastInstant{UINT64_MAX, kNanosPerSecond - 1};

// The body of one worker thread. Not noexcept: a forced unwind passes.
BRISKLET_CATCHES_FORCED_UNWIND void worker_main(
    std::shared_ptr<DispatchReceiver> receiver, const ExecutorShared& shared,
    ExecutorHooks& hooks) {
  try {
    if (hooks.on_worker_start().ok()) run_worker(*receiver, shared);
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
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
// queue and joins every worker, so nothing outlives the hooks and shared
// objects the caller lent.
class WorkerPool {
 public:
  explicit WorkerPool(DispatchSender sender) : sender_(std::move(sender)) {}
  ~WorkerPool() { shut_down(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  DispatchSender& sender() { return sender_; }
  void add(NativeThread thread) { threads_.push_back(std::move(thread)); }

  // Closes the queue and joins the workers in creation order.
  void shut_down() {
    sender_.close();
    for (NativeThread& thread : threads_) (void)thread.join();
    threads_.clear();
  }

 private:
  DispatchSender sender_;
  std::vector<NativeThread> threads_;  // creation order
};

// Books executions the loop booked as started but that no worker will run:
// the queue has no receiver left. Loop thread, no lock held.
void settle_undelivered(const ExecutorShared& shared, std::vector<Dispatch> records) {
  for (const Dispatch& record : records) {
    record_outcome(*shared.registry, *shared.in_flight, record.execution_id,
                   ExecutionOutcome::failure(kNoWorkerLeftMessage));
  }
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

// The passes, until a stop is seen. Loop thread, without the interpreter
// lock.
Status run_passes(const ExecutorShared& shared, DispatchSender& sender) {
  JobRegistry& registry = *shared.registry;
  InFlightTable& in_flight = *shared.in_flight;
  ExecutionCounter& counter = *shared.counter;
  SchedulerControl& control = *shared.control;
  const Clock& clock = control.clock();

  // Built once: runs under the registry mutex for each started tick and
  // takes the in-flight mutex inside it.
  const std::string* current_id = nullptr;
  std::optional<uint64_t> started;
  const std::function<void(const std::optional<Instant>&)> on_started =
      [&](const std::optional<Instant>& deadline) {
        started = counter.take();
        in_flight.insert(*started, InFlightExecution{*current_id, deadline, false});
      };

  std::vector<Dispatch> batch;
  batch.reserve(kDispatchBatch);
  while (!control.stop_requested()) {
    const Instant pass_start = clock.monotonic_now();

    // Records sent while the last worker was ending are never taken; they
    // are settled here rather than when the loop stops, which may be never.
    settle_undelivered(shared, sender.take_unreceived());

    std::vector<std::string> timed_out = in_flight.sweep_timed_out(pass_start);
    if (!timed_out.empty()) registry.book_timeouts(timed_out);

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
      if (tick.value().kind != TickKind::kStarted || !started) continue;
      batch.push_back(Dispatch{std::move(id), *started});
      if (batch.size() >= kDispatchBatch && !hand_over(shared, sender, batch)) break;
    }
    // Whatever was booked is handed over, also on the way out of a failure.
    if (!batch.empty()) (void)hand_over(shared, sender, batch);
    if (!failure.ok()) return failure;

    Instant wake =
        checked_add(clock.monotonic_now(), kLongestLoopSleep).value_or(kLastInstant);
    if (std::optional<Instant> next_due = registry.earliest_next_due()) {
      wake = std::min(wake, *next_due);
    }
    if (std::optional<Instant> deadline = in_flight.earliest_deadline()) {
      wake = std::min(wake, *deadline);
    }
    control.wait_until(wake);
  }
  return Ok{};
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

BRISKLET_CATCHES_FORCED_UNWIND Status run_loop(const ExecutorShared& shared,
                                               size_t max_workers, ExecutorHooks& hooks,
                                               const ThreadSpawner& spawn) {
  if (max_workers == 0) {
    return Error{ErrorKind::kInvalidValue, "max_workers must be at least 1"};
  }
  auto queue = make_dispatch_queue();
  WorkerPool pool(std::move(queue.first));
  std::shared_ptr<DispatchReceiver> receiver = std::move(queue.second);
  for (size_t i = 0; i < max_workers; ++i) {
    Result<NativeThread> thread =
        spawn(worker_thread_name(i), [receiver, shared, &hooks]() mutable {
          worker_main(std::move(receiver), shared, hooks);
        });
    if (!thread.ok()) {
      receiver.reset();
      pool.shut_down();
      return Error{
          ErrorKind::kThreadStartFailed,
          "failed to spawn scheduler worker thread: " + thread.error().message};
    }
    pool.add(std::move(thread).value());
  }
  // From here on only the workers hold the receiving end, so a send fails
  // once none of them is left.
  receiver.reset();

  Status status = Ok{};
  try {
    status = run_passes(shared, pool.sender());
  } catch (const ForcedUnwind&) {
    throw;  // the pool's destructor closes the queue and joins
  } catch (const std::exception& e) {
    status = internal_error(describe_loop_failure(&e));
  } catch (...) {
    status = internal_error(describe_loop_failure(nullptr));
  }
  pool.shut_down();
  // Only when every worker ended early can records be left queued.
  settle_undelivered(shared, pool.sender().take_unreceived());
  return status;
}

void report_loop_failure_on_stderr(const Error& error) {
  write_stderr_line("brisklet: the background scheduler loop stopped: " +
                    error.message);
}

Result<BackgroundLoop> BackgroundLoop::start(ExecutorShared shared, size_t max_workers,
                                             std::shared_ptr<ExecutorHooks> hooks,
                                             ThreadSpawner spawn,
                                             LoopFailureReporter report) {
  auto failure = std::make_shared<std::optional<Error>>();
  Result<NativeThread> thread = spawn(
      "brisklet", [shared = std::move(shared), max_workers, hooks = std::move(hooks),
                   spawn, report = std::move(report), failure] {
        Status status = run_loop(shared, max_workers, *hooks, spawn);
        if (status.ok()) return;
        // Said at once: nobody may call shutdown() for a long time.
        if (report) report(status.error());
        *failure = std::move(status).take_error();
      });
  if (!thread.ok()) {
    return Error{ErrorKind::kThreadStartFailed,
                 "failed to start background thread: " + thread.error().message};
  }
  BackgroundLoop loop;
  loop.thread_ = std::move(thread).value();
  loop.failure_ = std::move(failure);
  return loop;
}

Status BackgroundLoop::join() {
  if (!thread_.joinable()) return Ok{};
  Status joined = thread_.join();
  if (!joined.ok()) return joined;
  if (!*failure_) return Ok{};
  Error failure = std::move(**failure_);
  failure_->reset();
  return failure;
}

}  // namespace brisklet
