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
  uint32_t number = 1;  // 1 for the first call, 2 for the first retry, ...
  uint32_t of = 1;      // max_retries + 1
  // When the scheduler stops waiting on the execution (its timeout), read
  // against `clock`; absent without a timeout.
  std::optional<Instant> deadline;
  const Clock* clock = nullptr;
};

struct AttemptResult {
  std::optional<std::string> failure;  // the failure text; absent on success
  // The callback stopped at the execution's deadline (an awaitable it
  // cancelled): the execution is over and counts as timed out, whatever
  // max_retries allows.
  bool timed_out = false;

  static AttemptResult success() { return {}; }
  static AttemptResult failed(std::string text) { return {std::move(text), false}; }
  static AttemptResult stopped_at_deadline() { return {std::string(), true}; }
};

class Callback {
 public:
  virtual ~Callback() = default;

  // One attempt: call the callable with no arguments. Runs on a worker,
  // without any brisklet mutex held and without the interpreter lock (the
  // implementation takes it itself).
  virtual AttemptResult call_once(const Attempt& attempt) = 0;
};

}  // namespace brisklet
