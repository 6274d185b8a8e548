// The worker side of the executor: the shared objects a loop hands to its
// workers, the hooks through which the Python extension follows each
// worker thread, run_worker (one worker's whole life of receiving and
// running Dispatch records) and record_outcome (how every execution ends).
//
// Threads and locks: run_worker runs on a worker thread without the
// interpreter lock. It takes the dispatch queue's receiver mutex alone
// (receive), the registry mutex alone (run_parameters, book_outcome), the
// in-flight mutex alone (record_outcome) and the control mutex alone
// (stop check, retry wait); never two at once. It calls the job's
// Callback::call_once with no mutex held; the Callback takes the
// interpreter lock itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "executor/control.h"
#include "executor/dispatch_queue.h"
#include "executor/in_flight.h"
#include "registry/registry.h"

namespace brisklet {

// What a Scheduler shares with each loop and worker it starts. All four are
// present; the clock is control->clock().
struct ExecutorShared {
  std::shared_ptr<JobRegistry> registry;
  std::shared_ptr<InFlightTable> in_flight;
  std::shared_ptr<ExecutionCounter> counter;
  std::shared_ptr<SchedulerControl> control;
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
  // On a worker, after each execution was booked and the worker let go of
  // everything it held for it (the last reference to a removed job's
  // callback may have gone with it).
  virtual void after_execution() {}
  // On the loop thread, with no lock held, right after a sweep booked these
  // executions as timed out.
  virtual void on_timed_out(const std::vector<TimeoutBooking>& /*booked*/) {}
};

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
  };
  Kind kind = Kind::kSucceeded;
  std::optional<std::string> error;  // kFailed only

  static ExecutionOutcome success() { return {}; }
  static ExecutionOutcome failure(std::string text) {
    return {Kind::kFailed, std::move(text)};
  }
  static ExecutionOutcome of(Kind kind) { return {kind, std::nullopt}; }
};

inline constexpr const char kJobRemovedMessage[] = "job was removed before it ran";
// An execution that a worker could not finish because of a failure inside
// brisklet (not the job's own); the cause follows after ": " when known.
inline constexpr const char kWorkerFailureMessage[] =
    "internal error in scheduler worker";
// An execution the loop booked because no worker was left to take it.
inline constexpr const char kNoWorkerLeftMessage[] =
    "no scheduler worker was left to run the job";

// Books one finished execution: takes its in-flight entry out and, unless
// the loop already booked it as timed out (or it is not there), books the
// outcome on the job; a timeout outcome is booked and reported (to `hooks`,
// when given) exactly as the loop's sweep would. Without the interpreter
// lock; takes the in-flight mutex, releases it, then the registry mutex.
void record_outcome(JobRegistry& registry, InFlightTable& in_flight,
                    uint64_t execution_id, const ExecutionOutcome& outcome,
                    ExecutorHooks* hooks = nullptr);

// One worker's body: receives and runs records until the queue is closed
// and empty. Runs on a worker thread, without the interpreter lock. Every
// execution it takes is booked exactly once, also when an internal failure
// (a C++ exception) or a forced unwind ends it; exceptions other than a
// forced unwind leave run_worker only from receive(). A worker that finds
// itself in a child process made by fork() (a job forked) returns at once
// after its execution: its loop, queue and fellow workers stayed behind.
void run_worker(DispatchReceiver& receiver, const ExecutorShared& shared,
                ExecutorHooks& hooks);

// Whether the calling thread is currently inside run_worker for a loop of
// the Scheduler that owns `control`. Lets shutdown() called from a job's
// callback skip waiting for a loop that waits for that very callback.
bool on_worker_thread_of(const SchedulerControl& control);

}  // namespace brisklet
