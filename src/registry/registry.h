// JobRegistry: the one table of a Scheduler's jobs, shared (std::shared_ptr)
// by the Scheduler object, its JobDecorators, every running loop and every
// worker. It owns each job's record, its next due instant and a strong
// reference to its callback. Any thread may call any method; each takes the
// registry mutex only around its own reads and writes.
//
// Locks (docs/locks.md): the interpreter lock may be held when the registry
// mutex is taken, never taken while it is held; the loop nests the in-flight
// table's mutex inside it (take_due_tick's on_started), never the other way
// round. Nothing under the registry mutex opens a file or calls Python: the
// local time zone is resolved before the mutex is taken, and dropped
// callbacks are destroyed after it is released. Beside the id map an index
// ordered by next due instant keeps a loop pass at O(k log n) for k due jobs,
// whatever the number of jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "common/time.h"
#include "cron/time_zone.h"
#include "platform/clock.h"
#include "registry/callback.h"
#include "registry/job.h"

namespace brisklet {

struct RunParameters {
  std::shared_ptr<Callback> callback;
  uint32_t max_retries = 0;
  Duration retry_backoff;
  uint32_t max_instances = 1;
};

// What booking one due tick did.
enum class TickKind { kAbsent, kCoalesced, kStarted };

struct TickResult {
  TickKind kind = TickKind::kAbsent;
  std::optional<Instant> deadline;  // kStarted only: pass start + timeout
  // The Unix seconds of the tick taken, when it lies on a wall-clock grid
  // (cron, keyed interval): the tick's identity across replicas.
  std::optional<int64_t> tick;
  // The tick's planned start in Unix seconds (before any jitter); set only
  // while outcome events are wanted (JobRegistry::listening()).
  double planned = 0;
  // Keyed jobs only: the key, and (kStarted) how long after its due time the
  // tick may still wait for its cluster claim (claim_patience) and the
  // job's max_instances.
  std::optional<std::string> key;
  Duration patience;
  uint32_t max_instances = 1;
};

// A keyed job's next tick, for claiming it before it is due.
struct UpcomingTick {
  std::string key;
  int64_t tick = 0;            // Unix seconds: the tick's identity
  uint32_t max_instances = 1;  // the job's
  Instant due;                 // when the loop will take it (jitter included)
  Duration patience;           // claim_patience of the job's schedule
};

// How long after its due time a keyed tick may wait for its claim before
// it is given up: half the period of an interval job, at most one second.
Duration claim_patience(const Schedule& schedule);

// Why an execution the loop started was not run after all.
enum class SkipReason {
  kClaimedElsewhere,  // another replica of the cluster claimed the tick
  kCoalesced,         // the cluster-wide max_instances was reached
  kUnclaimed,         // the cluster's store gave no answer in time
};

// One execution the loop stopped waiting on, as book_timeouts() booked it.
struct TimeoutBooking {
  std::string job_id;
  std::string job_name;
  Duration timeout;  // the job's timeout
};

// One finished execution, as a worker books it together with the others of
// its batch.
struct FinishedExecution {
  enum class Kind {
    kRan,               // run to the end: a run, or an error when `error`
    kClaimedElsewhere,  // not run: see SkipReason
    kCoalesced,         // not run: see SkipReason
    kUnclaimed,         // not run: see SkipReason
    kTimedOut,          // stopped at its deadline
  };
  std::string job_id;
  Kind kind = Kind::kRan;
  std::optional<std::string> error;  // kRan only
  // For outcome events only: the attempts made (0 when none was, or when
  // the worker did not say), the planned start in Unix seconds and when the
  // loop handed the execution out.
  uint32_t attempts = 0;
  double planned = 0;
  Instant handed_out{};
};

// One outcome of one execution or tick, as listeners hear of it.
struct OutcomeEvent {
  enum class Kind {
    kExecuted,          // ran to the end
    kFailed,            // every attempt failed
    kTimedOut,          // the scheduler stopped waiting on it
    kCoalesced,         // skipped: max_instances already running
    kClaimedElsewhere,  // cluster: another replica claimed the tick
    // Cluster: a tick this replica could not claim in time (the store did
    // not answer); it runs nowhere unless another replica claimed it.
    kUnclaimed,
  };
  Kind kind = Kind::kExecuted;
  std::string job_id;
  std::string name;
  double tick = 0;                  // the planned start, Unix seconds
  std::optional<uint32_t> attempts;  // absent when not known
  std::optional<Duration> duration;  // from hand-out to the end; absent if not run
  std::optional<std::string> error;
};

// "executed", "failed", "timed_out", "coalesced", "claimed_elsewhere",
// "unclaimed".
const char* event_name(OutcomeEvent::Kind kind);

// Where the registry sends outcome events while someone listens. Called
// with no registry mutex held, from the loop thread or a worker (with or
// without the interpreter lock); must not call Python or block for long.
class OutcomeSink {
 public:
  virtual ~OutcomeSink() = default;
  virtual void deliver(std::vector<OutcomeEvent> events) = 0;
};

// What a job was registered with, as a listing shows it; never changes.
struct JobRegistration {
  std::string id;
  std::string name;
  std::string schedule;  // describe(job.schedule)
  JobOptions options;
  std::optional<std::string> key;
};

// What changes on a job as it runs: the part of its record that a listing
// copies anew each time.
struct JobProgress {
  bool enabled = true;
  uint64_t run_count = 0;
  uint64_t error_count = 0;
  std::optional<std::string> last_run_at;
  std::optional<std::string> next_run_at;
  std::optional<std::string> last_error;
  uint32_t running = 0;
  uint64_t coalesced_count = 0;
  uint64_t timeout_count = 0;
  uint64_t claimed_elsewhere_count = 0;
  uint64_t unclaimed_count = 0;
};

JobRegistration registration_of(const Job& job);
JobProgress progress_of(const Job& job);

// Every job, as snapshot_since() copies it. The registry numbers its entries
// as they are inserted, from 0; an entry that replaces another under the
// same id gets a new number, so a number never names two records.
struct JobListing {
  struct Seen {
    uint64_t entry;
    JobProgress progress;
  };
  struct Unseen {
    uint64_t entry;
    JobRegistration registration;
    JobProgress progress;
  };
  std::vector<Seen> seen;      // the entries numbered below `since`
  std::vector<Unseen> unseen;  // the others
  uint64_t next_entry = 0;     // every later entry is numbered at least this
};

// Where cron jobs get the local time zone from. Called with no brisklet
// mutex held; it may read a zone file.
using ZoneSource = const TimeZone& (*)();

class JobRegistry {
 public:
  explicit JobRegistry(const Clock& clock = system_clock(),
                       ZoneSource zone_source = local_time_zone);
  ~JobRegistry();
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Computes the first tick (interval: one period from now, or for a keyed
  // job the next multiple of the period in Unix seconds; cron: the next
  // matching minute), then stores the job under its id, replacing any entry
  // with that id; returns the id. Fails with kOverflowMessage, storing
  // nothing, when the first due instant cannot be represented, and with
  // kInvalidValue when another job has the same key.
  Result<std::string> insert(Job job, std::shared_ptr<Callback> callback);
  // Whether an entry was removed. Its callback is released after the mutex.
  bool remove(std::string_view id);
  // A copy of every job, in no particular order.
  std::vector<Job> snapshot_all() const;
  // Every job, in no particular order: its progress, and its registration
  // only if its entry is numbered `since` or above. A caller that keeps the
  // registrations it was given passes the next_entry of its last listing,
  // and the registry copies no more text for a job it has seen than the
  // progress holds.
  JobListing snapshot_since(uint64_t since) const;
  // Runs on the loop thread. Ids of the jobs with next_due <= pass_start,
  // earliest first.
  std::vector<std::string> due_job_ids(Instant pass_start) const;

  // Pauses a job: it is not due until resumed (enabled false, no
  // next_run_at); what runs goes on. False when there is no such job.
  // Idempotent.
  bool pause(std::string_view id);
  // Due again from now: the first tick as at insert (an interval job one
  // period from now, a cron job at its next match, a one-off at its time if
  // it has not run). Ok(false) when there is no such job; kOverflowMessage,
  // changing nothing, when the tick cannot be represented. Idempotent.
  Result<bool> resume(std::string_view id);
  // Gives the job a new schedule, keeping its id, name, options, key and
  // counters; the first tick is computed from now. A paused job stays
  // paused; a cron job with a zone of its own keeps it for a new cron
  // expression that names none. The entry gets a new number (JobListing), since its
  // registration changed. Ok(false) when there is no such job.
  Result<bool> replace_schedule(std::string_view id, Schedule schedule);
  // Asks for one execution of the job now, outside its schedule; the loop
  // starts it at its next pass (take_run_requests). False when there is no
  // such job.
  bool request_run(std::string_view id);
  // Whether run requests wait; a relaxed read without the mutex, so that a
  // pass with none costs nothing.
  bool has_run_requests() const {
    return run_requested_.load(std::memory_order_relaxed);
  }
  // Runs on the loop thread. The ids of the requested runs, once each, in
  // the order asked.
  std::vector<std::string> take_run_requests();
  // Runs on the loop thread. Starts one requested run like take_due_tick
  // starts a tick (coalescing at max_instances) without touching the
  // schedule. Absent when the job is gone.
  TickResult take_requested_run(
      std::string_view id, Instant pass_start,
      const std::function<void(const std::optional<Instant>&)>& on_started);
  // One job as a listing shows it, or nothing.
  std::optional<std::pair<JobRegistration, JobProgress>> snapshot_one(
      std::string_view id) const;

  // Outcome events: while `sink` is set and listening is on, each booking
  // queues one event per outcome, delivered to the sink after the registry
  // mutex is released. Off, the bookings do no work for it.
  void set_outcome_sink(std::shared_ptr<OutcomeSink> sink);
  void set_listening(bool on) { listening_.store(on, std::memory_order_relaxed); }
  bool listening() const { return listening_.load(std::memory_order_relaxed); }
  // Sends the queued events to the sink; call with no brisklet mutex held.
  // Costs one relaxed read while nobody listens.
  void deliver_events();
  // The local time zone cron jobs are ticked in, from the zone source. Call
  // with no brisklet mutex held.
  const TimeZone& local_zone() const { return zone_source_(); }
  // Runs on the loop thread. Books one due tick: advances next_due and
  // next_run_at (a cron job in `zone`, which the caller resolved with
  // local_zone() before), then either coalesces (running at max_instances)
  // or raises running. When it starts an execution, `on_started` runs with
  // the deadline (pass_start + timeout, saturated at the largest instant)
  // while the registry mutex is still held. Fails with kOverflowMessage,
  // changing nothing, when the advance cannot be represented.
  Result<TickResult> take_due_tick(
      std::string_view id, Instant pass_start, const TimeZone& zone,
      const std::function<void(const std::optional<Instant>&)>& on_started);
  // The same, resolving the zone itself first.
  Result<TickResult> take_due_tick(
      std::string_view id, Instant pass_start,
      const std::function<void(const std::optional<Instant>&)>& on_started) {
    return take_due_tick(id, pass_start, local_zone(), on_started);
  }
  // Runs on the loop thread. The next tick of every keyed job due after
  // `after` and at or before `until`, earliest first.
  std::vector<UpcomingTick> upcoming_keyed_ticks(Instant after, Instant until) const;
  // Runs on the loop thread. The smallest next_due of all jobs.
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
  // Runs on a worker. An execution that was not run after all: lowers
  // running and counts the reason.
  void book_skipped(std::string_view id, SkipReason reason);
  // Runs on the loop thread. Books every id as timed out under a single hold
  // of the mutex; unknown ids are skipped. Returns what it booked.
  // `timing`, when given, holds each id's (planned start, hand-out) for its
  // outcome event.
  std::vector<TimeoutBooking> book_timeouts(
      const std::vector<std::string>& ids,
      const std::vector<std::pair<double, Instant>>* timing = nullptr);
  // Runs on a worker. Books every execution as book_outcome, book_skipped
  // and book_timeouts would, under a single hold of the mutex and with one
  // clock reading for every last_run_at; unknown ids are skipped. Returns
  // the timeouts it booked.
  std::vector<TimeoutBooking> book_finished(const std::vector<FinishedExecution>& done);
  size_t size() const;

  // Calls `visit` with every job's callback (never null ones) under the
  // registry mutex; `visit` must not take any brisklet mutex or call Python
  // beyond what the garbage collector's traversal does.
  void visit_callbacks(const std::function<void(Callback&)>& visit) const;
  // Removes every job and returns their callbacks, which the caller drops
  // after the call (outside the mutex).
  std::vector<std::shared_ptr<Callback>> remove_all();

  // Around fork(): the forking thread holds the registry mutex across the
  // fork so that no other thread is half-way through a change; the parent
  // then releases it, and the child starts from a fresh mutex with no
  // execution running (the threads that ran them did not come along).
  void lock_for_fork() NO_THREAD_SAFETY_ANALYSIS;
  void unlock_after_fork() NO_THREAD_SAFETY_ANALYSIS;
  void reset_in_forked_child() NO_THREAD_SAFETY_ANALYSIS;

 private:
  struct State;
  // Constant after construction.
  const Clock& clock_;
  const ZoneSource zone_source_;
  const std::unique_ptr<State> state_;  // contents guarded by its mutex
  // Read without the mutex on the hot paths; see has_run_requests() and
  // listening().
  std::atomic<bool> run_requested_{false};
  std::atomic<bool> listening_{false};
};

}  // namespace brisklet
