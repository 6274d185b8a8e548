// The worker side of the executor: the shared objects a loop hands to its
// workers, the hooks through which the Python extension follows each
// worker thread, run_worker (one worker's whole life of receiving and
// running Dispatch records in batches) and post_outcome/book_posted (how every
// execution ends).
//
// A worker waits until records are queued, opens a batch (the extension
// takes the interpreter lock there), and then takes and runs what is queued,
// one record at a time, until kBatchBudget of time has gone by since the
// batch opened; then it closes the batch and books every outcome together. A long job therefore runs alone, while the other workers take
// the records that follow it.
//
// Threads and locks: run_worker runs on a worker thread. It takes the
// dispatch queue's mutexes (receive, try_receive), the registry mutex
// (run_parameters, booking), the in-flight mutex (booking) and the control
// mutex (stop check, retry wait) each alone. It calls the job's Callback
// with no mutex held, inside an open batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "executor/claims.h"
#include "executor/control.h"
#include "executor/dispatch_queue.h"
#include "executor/in_flight.h"
#include "registry/registry.h"

namespace brisklet {

// What a Scheduler shares with each loop and worker it starts. The first
// four are always present; the clock is control->clock(). `claims` is there
// in cluster mode only: keyed executions wait there for their claims, and
// their leases go back through it.
struct ExecutorShared {
  std::shared_ptr<JobRegistry> registry;
  std::shared_ptr<InFlightTable> in_flight;
  std::shared_ptr<ExecutionCounter> counter;
  std::shared_ptr<SchedulerControl> control;
  std::shared_ptr<ClaimBook> claims = nullptr;
};

// Called by the executor on its worker threads so that the embedding side
// can keep per-thread state (the extension keeps one Python thread state
// per worker for the worker's whole life). Every method runs on the worker
// thread named in its comment, with no brisklet mutex held and without the
// interpreter lock. The object must outlive the loop that uses it (run_loop
// joins its workers before it returns), and may be called from several
// workers at once.
class ExecutorHooks {
 public:
  virtual ~ExecutorHooks() = default;
  // First thing on each worker thread, with the thread's name. An error ends
  // that worker before it takes any record (on_worker_exit still follows).
  virtual Status on_worker_start(std::string_view /*name*/) { return Ok{}; }
  // Last thing on each worker thread that was not ended by a forced unwind.
  virtual void on_worker_exit() {}
  // Around the executions a worker runs together, and around every wait
  // inside them (a retry's backoff is waited with the batch closed). Opening
  // may block (the extension waits for the interpreter lock there); both
  // run on the worker with no brisklet mutex held.
  virtual void open_batch() {}
  virtual void close_batch() {}
  // On a worker, after each execution was booked and the worker let go of
  // everything it held for it (the last reference to a removed job's
  // callback may have gone with it).
  virtual void after_execution() {}
  // On the loop thread, with no lock held, right after a sweep booked these
  // executions as timed out.
  virtual void on_timed_out(const std::vector<TimeoutBooking>& /*booked*/) {}
  // On the loop thread, with no lock held, once the loop stopped passing
  // and its workers ended (not in a forked child): executions the embedding
  // took over (AttemptResult::taken_over) are to be finished or booked
  // before the loop returns.
  virtual void on_loop_end() {}
};

// How much time a worker's batch may take before the worker closes it and
// lets other threads have the interpreter lock.
inline constexpr Duration kBatchBudget = Duration::millis(1);

// Hooks that do nothing, for loops that need none. Never destroyed.
std::shared_ptr<ExecutorHooks> no_hooks();

// The result of one execution as a whole, however many attempts it took.
struct ExecutionOutcome {
  enum class Kind {
    kSucceeded,
    kFailed,
    // The callback itself stopped at the deadline: booked as a timeout,
    // like the loop books an execution it stopped waiting on.
    kTimedOut,
    kClaimedElsewhere,  // not run: another replica claimed the tick
    kCoalesced,         // not run: the cluster-wide max_instances was reached
    kUnclaimed,         // not run: the cluster's store gave no answer in time
    // The callback took the execution over and books it itself later: the
    // worker books nothing.
    kTakenOver,
  };
  Kind kind = Kind::kSucceeded;
  std::optional<std::string> error;  // kFailed only
  uint32_t attempts = 0;             // the calls made; 0 when not known

  static ExecutionOutcome success() { return {}; }
  static ExecutionOutcome failure(std::string text) {
    return {Kind::kFailed, std::move(text)};
  }
  static ExecutionOutcome of(Kind kind) { return {kind, std::nullopt}; }
  ExecutionOutcome& after(uint32_t calls) {
    attempts = calls;
    return *this;
  }
};

inline constexpr const char kJobRemovedMessage[] = "job was removed before it ran";
// An execution that a worker could not finish because of a failure inside
// brisklet (not the job's own); the cause follows after ": " when known.
inline constexpr const char kWorkerFailureMessage[] =
    "internal error in scheduler worker";
// An execution the loop booked because no worker was left to take it.
inline constexpr const char kNoWorkerLeftMessage[] =
    "no scheduler worker was left to run the job";

// Posts one finished execution to the in-flight table (InFlightTable::
// finish), which keeps its outcome for booking unless the loop already
// booked it as timed out; kTakenOver is not posted. Any thread, with or
// without the interpreter lock; takes the in-flight mutex alone.
void post_outcome(InFlightTable& in_flight, uint64_t execution_id,
                  const ExecutionOutcome& outcome);
// Books every posted outcome on its job under one hold of the registry
// mutex; timeouts are booked and reported (to `hooks`, when given) exactly
// as the loop's sweep would. Any thread, as post_outcome; takes the
// in-flight mutex, releases it, then the registry mutex.
void book_posted(JobRegistry& registry, InFlightTable& in_flight,
                 ExecutorHooks* hooks = nullptr);
// post_outcome, then book_posted.
void record_outcome(JobRegistry& registry, InFlightTable& in_flight,
                    uint64_t execution_id, const ExecutionOutcome& outcome,
                    ExecutorHooks* hooks = nullptr);

// One worker's body: receives and runs records, in batches, until the
// queue is closed and empty. Runs on a worker thread, outside any batch.
// Every execution it takes is booked exactly once, also when an internal
// failure (a C++ exception) or a forced unwind ends it: the batch's
// destructor books what is left, and no handler here catches the unwind. A
// worker that finds itself in a child process made by fork() (a job forked)
// returns at once after that execution's batch: its loop, queue and fellow
// workers stayed behind.
void run_worker(DispatchReceiver& receiver, const ExecutorShared& shared,
                ExecutorHooks& hooks);

// Whether the calling thread is currently inside run_worker for a loop of
// the Scheduler that owns `control`. Lets shutdown() called from a job's
// callback skip waiting for a loop that waits for that very callback.
bool on_worker_thread_of(const SchedulerControl& control);

}  // namespace brisklet
