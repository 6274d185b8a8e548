// JobRegistry: the one table of a Scheduler's jobs, shared (std::shared_ptr)
// by the Scheduler object, its JobDecorators, every running loop and every
// worker. Any thread may call any method; each takes the registry mutex only
// around its own reads and writes. Lock order: the interpreter lock may be
// held when the registry mutex is taken, never taken while it is held; the
// loop nests the in-flight table's mutex inside it (take_due_tick's
// on_started), never the other way round. No Python is ever called under
// the mutex: dropped callbacks are destroyed after it is released.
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

  // Computes the first tick, then stores the job; returns its id.
  Result<std::string> insert(Job job, std::shared_ptr<Callback> callback);
  bool remove(std::string_view id);
  std::vector<Job> snapshot_all() const;
  std::vector<std::string> due_job_ids(Instant pass_start) const;
  // Books one due tick. When it starts an execution, `on_started` runs with
  // the deadline while the registry mutex is still held.
  Result<Tick> take_due_tick(
      std::string_view id, Instant pass_start,
      const std::function<void(const std::optional<Instant>&)>& on_started);
  std::optional<Instant> earliest_next_due() const;
  std::optional<RunParameters> run_parameters(std::string_view id) const;
  void book_outcome(std::string_view id, const std::optional<std::string>& error);
  // Books every id as timed out under a single hold of the mutex.
  void book_timeouts(const std::vector<std::string>& ids);
  size_t size() const;

 private:
  struct State;
  const Clock& clock_;  // constant after construction
  std::unique_ptr<State> state_;  // guarded by state_->mutex
};

}  // namespace brisklet
