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

// One of a keyed job's max_instances running slots across the cluster's
// replicas, held by an execution from before it starts until it ends.
struct RunningLease {
  std::string key;
  uint32_t slot = 0;
};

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
  // Cluster mode: the running lease the execution holds, given back when it
  // ends (by the worker, or by whoever the callback handed it over to).
  std::optional<RunningLease> lease;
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

};

}  // namespace brisklet
