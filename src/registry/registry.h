// JobRegistry: the one table of a Scheduler's jobs, shared (std::shared_ptr)
// by the Scheduler object, its JobDecorators, every running loop and every
// worker. It owns each job's record, its next due instant and a strong
// reference to its callback. Any thread may call any method; each takes the
// registry mutex only around its own reads and writes. Lock order: the
// interpreter lock may be held when the registry mutex is taken, never taken
// while it is held; the loop nests the in-flight table's mutex inside it
// (take_due_tick's on_started), never the other way round. No Python is ever
// called under the mutex: dropped callbacks are destroyed after it is
// released. Beside the id map an index ordered by next due instant keeps a
// loop pass at O(k log n) for k due jobs, whatever the number of jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "registry/callback.h"
#include "registry/job.h"

namespace brisklet {

struct RunParameters {
  std::shared_ptr<Callback> callback;
  uint32_t max_retries = 0;
  Duration retry_backoff;
};

enum class TickKind { kAbsent, kCoalesced, kStarted };

struct Tick {
  TickKind kind = TickKind::kAbsent;
  std::optional<Instant> deadline;  // kStarted only: pass start + timeout
};

class JobRegistry {
 public:
  explicit JobRegistry(const Clock& clock = system_clock());
  ~JobRegistry();
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Computes the first tick (interval: one period from now; cron: the next
  // matching minute), then stores the job under its id, replacing any entry
  // with that id; returns the id. Fails with kOverflowMessage, storing
  // nothing, when the first due instant cannot be represented.
  Result<std::string> insert(Job job, std::shared_ptr<Callback> callback);
  // Whether an entry was removed. Its callback is released after the mutex.
  bool remove(std::string_view id);
  // A copy of every job, in no particular order.
  std::vector<Job> snapshot_all() const;
  // Runs on the loop thread. Ids of the enabled jobs with next_due <=
  // pass_start, earliest first.
  std::vector<std::string> due_job_ids(Instant pass_start) const;
  // Runs on the loop thread. Books one due tick: advances next_due and
  // next_run_at, then either coalesces (running at max_instances) or raises
  // running. When it starts an execution, `on_started` runs with the
  // deadline (pass_start + timeout, saturated at the largest instant) while
  // the registry mutex is still held. Fails with kOverflowMessage, changing
  // nothing, when the advance cannot be represented.
  Result<Tick> take_due_tick(
      std::string_view id, Instant pass_start,
      const std::function<void(const std::optional<Instant>&)>& on_started);
  // Runs on the loop thread. The smallest next_due among enabled jobs.
  std::optional<Instant> earliest_next_due() const;
  // Runs on a worker. A new reference to the callback plus the retry
  // options, or nothing. The copy is taken under the mutex; after a remove
  // it may be the last reference, so the caller releases it as it would any
  // Python reference.
  std::optional<RunParameters> run_parameters(std::string_view id) const;
  // Runs on a worker, without the interpreter lock. One finished execution:
  // lowers running (not below 0), counts a run or an error, sets or clears
  // last_error and stamps last_run_at.
  void book_outcome(std::string_view id, const std::optional<std::string>& error);
  // Runs on the loop thread. Books every id as timed out under a single hold
  // of the mutex; unknown ids are skipped.
  void book_timeouts(const std::vector<std::string>& ids);
  size_t size() const;

 private:
  struct State;
  const Clock& clock_;            // constant after construction
  std::unique_ptr<State> state_;  // pointer constant; contents guarded by its mutex
};

}  // namespace brisklet
