// The claim book of a scheduler in cluster mode: where the keyed ticks of
// its jobs wait for the cluster's store. The loop tells the book which
// ticks come due soon (want) and parks there every keyed execution it starts
// (park); the coordinator thread takes everything that is to be asked of the
// store in one go (take_work), asks it in one round trip per kind, and
// answers (answer_claims, answer_leases) or says that the store did not
// (claims_failed, leases_failed). The loop takes back the executions whose
// fate is known (take_settled): the ones this replica won, each with its
// running lease, to dispatch; the others to book as claimed elsewhere,
// coalesced, or unclaimed when no answer came within their patience. A tick
// is only ever dispatched with a claim the store said this replica won.
// Whoever ends an execution gives its lease back (release).
//
// Ticks are claimed ahead of time, together with a lease, so that the round
// trip is not part of a tick's lateness. A tick that was won but found every
// lease slot held asks again for a lease when it is due.
//
// Threads and locks: one mutex, taken alone (docs/locks.md), guards all of
// it; nothing is called out while it is held. The
// loop calls want/forget/park/take_settled/earliest_give_up/open/close; the
// coordinator thread (a Python thread, without the interpreter lock around
// take_work's wait) the work side; any thread release.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/time.h"
#include "executor/dispatch_queue.h"
#include "registry/registry.h"

namespace brisklet {

// A tick to claim, with a lease among `limit` slots when won.
struct TickClaim {
  std::string key;
  int64_t tick = 0;
  uint32_t limit = 1;
};

// A lease to take for an execution that has none yet.
struct LeaseRequest {
  uint64_t ticket = 0;
  std::string key;
  uint32_t limit = 1;
};

// What the store is to be asked next; any part may be empty.
struct ClaimWork {
  std::vector<TickClaim> claims;
  std::vector<LeaseRequest> leases;
  std::vector<RunningLease> releases;
  bool empty() const { return claims.empty() && leases.empty() && releases.empty(); }
};

struct ClaimAnswer {
  bool won = false;
  std::optional<uint32_t> slot;  // only when won: the lease taken with it
};

// An execution the loop started for a keyed job, waiting for its claim (a
// tick) or its lease (a run asked for by run_job, or a won tick that found
// every slot held).
struct ParkedRun {
  Dispatch record;
  std::string key;
  uint32_t limit = 1;
  // Past this instant the run waits no longer: it is booked unclaimed.
  Instant give_up;
};

// Executions whose fate is known.
struct SettledRuns {
  std::vector<Dispatch> to_run;  // each with its lease
  std::vector<std::pair<uint64_t, SkipReason>> skipped;  // execution id, why
  bool empty() const { return to_run.empty() && skipped.empty(); }
};

class ClaimBook {
 public:
  ClaimBook() = default;
  ClaimBook(const ClaimBook&) = delete;
  ClaimBook& operator=(const ClaimBook&) = delete;

  // Loop side. open() starts a loop's use of the book; `wake_loop` is called
  // (after the book's mutex is released) when executions settle. close()
  // ends it (also a book never opened): every parked run is returned as
  // unclaimed, and every lease the book still holds is queued for release;
  // take_work then hands out what is left and reports the end. A closed
  // book stays closed: a scheduler runs one loop in its life.
  void open(std::function<void()> wake_loop) EXCLUDES(mutex_);
  SettledRuns close() EXCLUDES(mutex_);
  // Ticks due soon: the ones not yet known are queued to be claimed.
  // Whatever is unused `linger` after its due time is dropped (its lease
  // released).
  void want(const std::vector<UpcomingTick>& upcoming, Duration linger) EXCLUDES(mutex_);
  // The loop coalesced that tick itself: its claim is not needed.
  void forget(const std::string& key, int64_t tick) EXCLUDES(mutex_);
  // An execution the loop started; its record's tick names the claim, and
  // without one it only needs a lease.
  void park(ParkedRun run) EXCLUDES(mutex_);
  // What has settled, and every parked run whose give_up is at or before
  // `now` (booked unclaimed); drops entries that outlived their use.
  SettledRuns take_settled(Instant now) EXCLUDES(mutex_);
  std::optional<Instant> earliest_give_up() const EXCLUDES(mutex_);

  // Coordinator side. Waits until there is work, `until` passes, or the
  // book is closed (a book not yet opened has no work); marks the claims and leases handed out as asked. Absent
  // once the book is closed and nothing is left to release.
  std::optional<ClaimWork> take_work(Instant until, const Clock& clock) EXCLUDES(mutex_);
  // The answers to the last claims handed out, in their order; false when
  // their number does not match (nothing is applied then).
  bool answer_claims(const std::vector<ClaimAnswer>& answers) EXCLUDES(mutex_);
  bool answer_leases(const std::vector<std::optional<uint32_t>>& slots) EXCLUDES(mutex_);
  // The store did not answer: what was asked is asked again next time.
  void claims_failed() EXCLUDES(mutex_);
  void leases_failed() EXCLUDES(mutex_);
  // Ticks given up unanswered so far, over the book's life.
  uint64_t unclaimed_total() const EXCLUDES(mutex_);

  // Any thread: an execution ended; its lease goes back to the store.
  void release(RunningLease lease) EXCLUDES(mutex_);

  // In a child made by fork(): the loop and the coordinator stayed behind.
  void reset_in_forked_child() NO_THREAD_SAFETY_ANALYSIS;
  void lock_for_fork() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void unlock_after_fork() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

 private:
  using TickId = std::pair<std::string, int64_t>;
  enum class State { kWanted, kAsked, kWon, kLost };
  struct Entry {
    State state = State::kWanted;
    std::optional<uint32_t> slot;
    uint32_t limit = 1;
    Instant expires;
    std::optional<uint64_t> waiting;  // the parked execution, by id
    // Its run gave up waiting: an answer that still comes gives back at
    // once the lease it won, which would hold the job's next ticks.
    bool abandoned = false;
  };
  struct Waiting {
    ParkedRun run;
    std::optional<uint64_t> ticket;  // waiting for a lease, not a claim
  };
  using Parked = std::unordered_map<uint64_t, Waiting>;

  void queue_claim(const TickId& id, Entry& entry) REQUIRES(mutex_);
  // The entry's claim is answered: settles its parked run, if any.
  void settle_from(const TickId& id, Entry& entry) REQUIRES(mutex_);
  void ask_lease(uint64_t execution, Waiting& waiting) REQUIRES(mutex_);
  void settle(uint64_t execution, std::optional<RunningLease> lease,
              std::optional<SkipReason> skipped) REQUIRES(mutex_);
  void expire(Instant now) REQUIRES(mutex_);
  // Takes a parked execution out, with its give_up.
  void unpark(Parked::iterator it) REQUIRES(mutex_);

  enum class Phase { kIdle, kOpen, kClosed };

  mutable Mutex mutex_;  // taken alone
  CondVar work_ready_;
  Phase phase_ GUARDED_BY(mutex_) = Phase::kIdle;
  std::function<void()> wake_loop_ GUARDED_BY(mutex_);
  std::map<TickId, Entry> entries_ GUARDED_BY(mutex_);
  Parked parked_ GUARDED_BY(mutex_);
  // The parked executions by give_up, each once (unpark).
  std::multimap<Instant, uint64_t> give_ups_ GUARDED_BY(mutex_);
  std::unordered_map<uint64_t, uint64_t> tickets_ GUARDED_BY(mutex_);  // -> execution
  std::vector<TickId> to_claim_ GUARDED_BY(mutex_);
  std::vector<TickId> asked_claims_ GUARDED_BY(mutex_);
  std::vector<LeaseRequest> to_lease_ GUARDED_BY(mutex_);
  std::vector<LeaseRequest> asked_leases_ GUARDED_BY(mutex_);
  std::vector<RunningLease> to_release_ GUARDED_BY(mutex_);
  SettledRuns settled_ GUARDED_BY(mutex_);
  uint64_t next_ticket_ GUARDED_BY(mutex_) = 1;
  uint64_t unclaimed_ GUARDED_BY(mutex_) = 0;
  Instant last_expiry_ GUARDED_BY(mutex_){};
};

}  // namespace brisklet
