// The job's callable as the registry and the workers see it: an opaque,
// shared handle. The registry entry holds one reference; a worker holds
// another for the duration of an execution. The Python implementation lives
// in src/python; C++ tests substitute doubles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"

namespace brisklet {

// What one attempt of an execution is, for the callback to report it and to
// bound itself by the execution's deadline.
struct Attempt {
  std::string_view job_id;
  uint64_t execution_id = 0;
  uint32_t number = 1;  // 1 for the first call, 2 for the first retry, ...
  uint32_t of = 1;      // max_retries + 1
  // When the scheduler stops waiting on the execution (its timeout), read
  // against `clock`; absent without a timeout.
  std::optional<Instant> deadline;
  const Clock* clock = nullptr;
  // The Unix seconds of the tick being run, when it lies on a wall-clock
  // grid (cron, keyed interval).
  std::optional<int64_t> tick;
  uint32_t max_instances = 1;  // the job's
  Duration retry_backoff;      // the job's
};

// Whether an execution may run, asked before its first attempt (and again
// before each retry until it is answered).
struct Admission {
  enum class Kind {
    kRun,               // go ahead
    kClaimedElsewhere,  // another replica claimed this tick: not run here
    kCoalesced,         // the cluster-wide max_instances is reached
    kFailed,            // could not tell (a coordination store is down):
                        // a failed attempt, retried as configured
  };
  Kind kind = Kind::kRun;
  std::string failure;  // kFailed only

  static Admission run() { return {}; }
};

struct AttemptResult {
  std::optional<std::string> failure;  // the failure text; absent on success
  // The callback stopped at the execution's deadline (an awaitable it
  // cancelled): the execution is over and counts as timed out, whatever
  // max_retries allows.
  bool timed_out = false;
  // The callback took the execution over (a coroutine handed to its event
  // loop): it books the outcome itself, whenever that is known, and the
  // attempts of this execution end here for the worker.
  bool handed_off = false;

  static AttemptResult success() { return {}; }
  static AttemptResult failed(std::string text) { return {std::move(text), false}; }
  static AttemptResult stopped_at_deadline() { return {std::string(), true}; }
  static AttemptResult taken_over() { return {std::nullopt, false, true}; }
};

class Callback {
 public:
  virtual ~Callback() = default;

  // One attempt: call the callable. Runs on a worker, without any brisklet
  // mutex held, inside the worker's open batch (ExecutorHooks::open_batch:
  // the extension's workers hold the interpreter lock there).
  virtual AttemptResult call_once(const Attempt& attempt) = 0;

  // Before the attempts of an execution: whether it runs here at all (a
  // cluster's replicas claim each tick once). Same threads and locks as
  // call_once. Every execution admitted with kRun is finished.
  virtual Admission admit(const Attempt& /*attempt*/) { return Admission::run(); }
  // After the last attempt of an admitted execution, whatever its outcome.
  virtual void finish(const Attempt& /*attempt*/) {}
};

}  // namespace brisklet
