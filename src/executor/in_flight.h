// Executions dispatched and not yet booked, keyed by execution id, the
// executions that finished and wait to be booked, plus the scheduler's
// execution counter. Shared (std::shared_ptr) by the Scheduler,
// every loop and every worker. Any thread; each method takes the table's
// mutex alone, except that the loop calls insert() while it holds the
// registry mutex (lock order: registry, then in-flight table; docs/locks.md).
// No method calls into Python.
//
// The loop sweeps for passed deadlines and asks for the earliest deadline on
// every pass while thousands of executions may be in flight, so the table
// keeps, besides the hash map, an ordered index of the deadlines of entries
// not yet timed out: both queries cost O(log n) plus the entries they return.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/time.h"
#include "platform/adaptive_mutex.h"
#include "registry/registry.h"

namespace brisklet {

struct InFlightExecution {
  std::string job_id;
  std::optional<Instant> deadline;  // absent when the job has no timeout
  bool timed_out = false;           // set once by the loop's sweep
  // For outcome events: when the loop handed the execution out, and its
  // planned start in Unix seconds (set only while someone listens).
  Instant handed_out{};
  double planned = 0;
};

class InFlightTable {
 public:
  InFlightTable();
  ~InFlightTable();
  InFlightTable(const InFlightTable&) = delete;
  InFlightTable& operator=(const InFlightTable&) = delete;

  // Replaces any entry under the same id.
  void insert(uint64_t execution_id, InFlightExecution execution);
  // Takes the entry out; nothing when the id is not there.
  std::optional<InFlightExecution> remove(uint64_t execution_id);
  // A finished execution: takes its entry out and, unless the loop already
  // booked it as timed out (or it is not there), keeps what is to be booked
  // until take_unbooked(). A worker posts each execution as it ends and
  // books them by the batch; the loop books what is left at every pass, so
  // that an outcome never waits for a long job that follows it.
  // `attempts`: how many the execution made, for its outcome event.
  void finish(uint64_t execution_id, FinishedExecution::Kind kind,
              std::optional<std::string> error, uint32_t attempts = 0);
  // The planned start of an execution in flight, for its outcome event.
  void set_planned(uint64_t execution_id, double planned);
  // Everything finished and not booked yet, in the order it finished.
  std::vector<FinishedExecution> take_unbooked();
  // Marks every untimed-out entry whose deadline is at or before `now` as
  // timed out and returns their job ids (earliest deadline first), under one
  // hold of the mutex.
  // With `timing`, also each one's (planned start, hand-out), in the same
  // order.
  std::vector<std::string> sweep_timed_out(
      Instant now, std::vector<std::pair<double, Instant>>* timing = nullptr);
  // The job ids of the executions in flight and not timed out, by
  // execution id.
  std::vector<std::pair<uint64_t, std::string>> running() const;
  // Earliest deadline among entries not yet timed out.
  std::optional<Instant> earliest_deadline() const;
  size_t size() const;

  // Around fork(), as JobRegistry's: the child starts with no execution in
  // flight, since none came along, and with the finished ones still to book.
  void lock_for_fork() NO_THREAD_SAFETY_ANALYSIS;
  void unlock_after_fork() NO_THREAD_SAFETY_ANALYSIS;
  void reset_in_forked_child() NO_THREAD_SAFETY_ANALYSIS;

 private:
  struct State;
  using Lock = LockGuard<AdaptiveMutex>;
  // Taken alone, or inside the registry mutex.
  mutable AdaptiveMutex mutex_;
  const std::unique_ptr<State> state_ PT_GUARDED_BY(mutex_);
};

// Each dispatch takes the current value and adds one; no lock.
class ExecutionCounter {
 public:
  uint64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> next_{0};
};

}  // namespace brisklet
