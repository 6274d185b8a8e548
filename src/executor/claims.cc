/*
 * Tracks, under one mutex, which keyed ticks a cluster scheduler must claim from the store and
 * which started executions are waiting on a claim or a lease. Ticks live in entries_ keyed by
 * (key, tick) and move from kWanted to kAsked when the coordinator takes them in take_work, then
 * to kWon or kLost when answered. Parked executions are indexed by id in parked_, by give_up in
 * give_ups_, and by ticket in tickets_ while they wait for a lease. Outcomes collect in settled_
 * until the loop swaps them out, and the loop's wake callback is only ever invoked after the mutex
 * is released.
 */
#include "executor/claims.h"

#include <algorithm>

namespace brisklet {
namespace {

// Entries are dropped at most this often: the scan covers every entry.
constexpr Duration kExpiryEvery = Duration::millis(100);
// Saturation value for later_by, so an expiry whose sum overflows is pinned here instead of
// wrapping to an early instant.
constexpr Instant kLastInstant{UINT64_MAX, kNanosPerSecond - 1};

// Computes at + a + b with a checked add at each step; an overflow at either step yields
// kLastInstant (for example due + patience + linger).
Instant later_by(Instant at, Duration a, Duration b) {
  const std::optional<Instant> first = checked_add(at, a);
  if (!first) return kLastInstant;
  return checked_add(*first, b).value_or(kLastInstant);
}

}  // namespace

// Only an idle book opens: a second open, or one after close, is ignored, so a closed book stays
// closed.
void ClaimBook::open(std::function<void()> wake_loop) {
  MutexLock lock(mutex_);
  if (phase_ != Phase::kIdle) return;
  phase_ = Phase::kOpen;
  wake_loop_ = std::move(wake_loop);
}

// Runs are settled before parked_ is cleared because settle looks them up there; to_release_ is
// kept so take_work can still hand those leases out.
SettledRuns ClaimBook::close() {
  MutexLock lock(mutex_);
  for (auto& [execution, waiting] : parked_) {
    settle(execution, std::nullopt, SkipReason::kUnclaimed);
  }
  parked_.clear();
  give_ups_.clear();
  tickets_.clear();
  for (auto& [id, entry] : entries_) {
    if (entry.slot) to_release_.push_back(RunningLease{id.first, *entry.slot});
  }
  entries_.clear();
  to_claim_.clear();
  to_lease_.clear();
  // Answers still to come find nothing and give their leases back.
  phase_ = Phase::kClosed;
  wake_loop_ = nullptr;
  // Wakes a coordinator blocked in take_work so it sees kClosed.
  work_ready_.notify_all();
  SettledRuns settled;
  std::swap(settled, settled_);
  return settled;
}

void ClaimBook::queue_claim(const TickId& id, Entry& entry) {
  entry.state = State::kWanted;
  to_claim_.push_back(id);
  work_ready_.notify_all();
}

// try_emplace leaves a known tick untouched, so repeating a tick across calls never re-queues its
// claim; max_instances 0 is raised to a limit of 1.
void ClaimBook::want(const std::vector<UpcomingTick>& upcoming, Duration linger) {
  MutexLock lock(mutex_);
  if (phase_ != Phase::kOpen) return;
  for (const UpcomingTick& tick : upcoming) {
    auto [it, added] = entries_.try_emplace(TickId{tick.key, tick.tick});
    if (!added) continue;
    it->second.limit = std::max<uint32_t>(tick.max_instances, 1);
    it->second.expires = later_by(tick.due, tick.patience, linger);
    queue_claim(it->first, it->second);
  }
}

void ClaimBook::forget(const std::string& key, int64_t tick) {
  MutexLock lock(mutex_);
  auto it = entries_.find(TickId{key, tick});
  // A tick a parked run is waiting on is kept, since that run still needs its answer.
  if (it == entries_.end() || it->second.waiting) return;
  if (it->second.slot) to_release_.push_back(RunningLease{key, *it->second.slot});
  entries_.erase(it);
  if (!to_release_.empty()) work_ready_.notify_all();
}

// A tick already claimed ahead is settled here at once if answered, or left for answer_claims (via
// entry.waiting) while still kWanted or kAsked; a run without a tick only needs a lease.
void ClaimBook::park(ParkedRun run) {
  MutexLock lock(mutex_);
  const uint64_t execution = run.record.execution_id;
  if (phase_ != Phase::kOpen) {
    // The loop is stopping: the run never got a claim.
    settled_.skipped.emplace_back(execution, SkipReason::kUnclaimed);
    ++unclaimed_;
    return;
  }
  const std::optional<int64_t> tick = run.record.tick;
  Waiting& waiting = parked_[execution];
  waiting.run = std::move(run);
  // give_ups_ orders parked runs by deadline so take_settled pops the expired ones from its front.
  give_ups_.emplace(waiting.run.give_up, execution);
  if (!tick) {
    ask_lease(execution, waiting);
    return;
  }
  auto [it, added] = entries_.try_emplace(TickId{waiting.run.key, *tick});
  Entry& entry = it->second;
  entry.waiting = execution;
  if (added) {
    // Not claimed ahead (registered or resumed just now, or a slow store):
    // claimed now, within the run's patience.
    entry.limit = waiting.run.limit;
    entry.expires = waiting.run.give_up;
    queue_claim(it->first, entry);
    return;
  }
  if (entry.state == State::kWanted || entry.state == State::kAsked) return;
  // Settled at once: the loop takes it in this same pass.
  settle_from(it->first, entry);
}

// Each lease request gets a fresh ticket; dropping the ticket from tickets_ later marks the
// request given up, so its answer's slot is released instead of used.
void ClaimBook::ask_lease(uint64_t execution, Waiting& waiting) {
  const uint64_t ticket = next_ticket_++;
  waiting.ticket = ticket;
  tickets_[ticket] = execution;
  to_lease_.push_back(LeaseRequest{ticket, waiting.run.key, waiting.run.limit});
  work_ready_.notify_all();
}

// Only records the outcome; callers remove the run from parked_ themselves (unpark). Does nothing
// for an execution no longer parked.
void ClaimBook::settle(uint64_t execution, std::optional<RunningLease> lease,
                       std::optional<SkipReason> skipped) {
  auto it = parked_.find(execution);
  if (it == parked_.end()) return;
  if (skipped) {
    settled_.skipped.emplace_back(execution, *skipped);
    if (*skipped == SkipReason::kUnclaimed) ++unclaimed_;
  } else {
    Dispatch record = std::move(it->second.run.record);
    record.lease = std::move(lease);
    settled_.to_run.push_back(std::move(record));
  }
}

// kLost books the run as claimed elsewhere; a win with a slot dispatches it with that lease; a win
// without a slot keeps it parked, now waiting on a ticket.
void ClaimBook::settle_from(const TickId& id, Entry& entry) {
  const uint64_t execution = *entry.waiting;
  auto it = parked_.find(execution);
  if (it == parked_.end()) return;
  if (entry.state == State::kLost) {
    settle(execution, std::nullopt, SkipReason::kClaimedElsewhere);
    unpark(it);
  } else if (entry.slot) {
    settle(execution, RunningLease{id.first, *entry.slot}, std::nullopt);
    unpark(it);
  } else {
    // Won while every slot was held: the lease is asked again now.
    ask_lease(execution, it->second);
  }
  entries_.erase(id);
}

// Several runs may share one give_up, so the matching execution id is searched within equal_range
// and only that one is removed.
void ClaimBook::unpark(Parked::iterator it) {
  auto [first, last] = give_ups_.equal_range(it->second.run.give_up);
  for (auto g = first; g != last; ++g) {
    if (g->second == it->first) {
      give_ups_.erase(g);
      break;
    }
  }
  parked_.erase(it);
}

SettledRuns ClaimBook::take_settled(Instant now) {
  MutexLock lock(mutex_);
  // A give_up equal to now counts as passed.
  while (!give_ups_.empty() && give_ups_.begin()->first <= now) {
    const uint64_t execution = give_ups_.begin()->second;
    give_ups_.erase(give_ups_.begin());
    auto it = parked_.find(execution);
    if (it == parked_.end()) continue;  // settled meanwhile
    if (it->second.ticket) {
      tickets_.erase(*it->second.ticket);
    } else if (const std::optional<int64_t>& tick = it->second.run.record.tick) {
      auto entry = entries_.find(TickId{it->second.run.key, *tick});
      if (entry != entries_.end()) {
        // An asked claim cannot be withdrawn from the store, so the entry stays, marked abandoned,
        // and answer_claims releases whatever lease it won.
        if (entry->second.state == State::kAsked) {
          entry->second.waiting.reset();
          entry->second.abandoned = true;
        } else {
          entries_.erase(entry);  // never asked: it is not asked now
        }
      }
    }
    settle(execution, std::nullopt, SkipReason::kUnclaimed);
    unpark(it);
  }
  // The expiry scan walks every entry, so it runs at most once per kExpiryEvery.
  if (saturating_sub(now, last_expiry_) >= kExpiryEvery) expire(now);
  SettledRuns settled;
  std::swap(settled, settled_);
  return settled;
}

void ClaimBook::expire(Instant now) {
  last_expiry_ = now;
  bool released = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    // Kept while a run waits on it, while not yet expired (expires equal to now is dropped), or
    // while an answer is pending.
    if (entry.waiting || entry.expires > now || entry.state == State::kAsked) {
      ++it;
      continue;
    }
    if (entry.slot) {
      to_release_.push_back(RunningLease{it->first.first, *entry.slot});
      released = true;
    }
    it = entries_.erase(it);
  }
  if (released) work_ready_.notify_all();
}

// The first key of the ordered multimap is the nearest deadline at which take_settled has runs to
// give up.
std::optional<Instant> ClaimBook::earliest_give_up() const {
  MutexLock lock(mutex_);
  if (give_ups_.empty()) return std::nullopt;
  return give_ups_.begin()->first;
}

std::optional<ClaimWork> ClaimBook::take_work(Instant until, const Clock& clock) {
  MutexLock lock(mutex_);
  // The loop rechecks the clock after each wake, so spurious wakes and notifications without work
  // still end by `until`; an idle book waits as well.
  while (phase_ != Phase::kClosed && to_claim_.empty() && to_lease_.empty() &&
         to_release_.empty()) {
    const Instant now = clock.monotonic_now();
    if (now >= until) break;
    work_ready_.wait_for(mutex_, saturating_sub(until, now));
  }
  ClaimWork work;
  work.releases.swap(to_release_);
  if (phase_ == Phase::kClosed) {
    if (work.releases.empty()) return std::nullopt;
    return work;
  }
  // The previous batch's record is replaced, so answers must arrive before the next take_work.
  asked_claims_.clear();
  for (TickId& id : to_claim_) {
    auto it = entries_.find(id);
    // Only kWanted entries are asked: forgotten or expired ids are gone, and a duplicate id in the
    // same batch already finds kAsked.
    if (it == entries_.end() || it->second.state != State::kWanted) continue;
    it->second.state = State::kAsked;
    work.claims.push_back(TickClaim{id.first, id.second, it->second.limit});
    asked_claims_.push_back(std::move(id));
  }
  to_claim_.clear();
  asked_leases_.clear();
  for (LeaseRequest& request : to_lease_) {
    // Requests whose run gave up meanwhile have lost their ticket.
    if (!tickets_.contains(request.ticket)) continue;  // given up meanwhile
    work.leases.push_back(request);
    asked_leases_.push_back(std::move(request));
  }
  to_lease_.clear();
  return work;
}

// The wake callback is copied under the lock and called after it is released, as the book calls
// nothing out while holding its mutex.
bool ClaimBook::answer_claims(const std::vector<ClaimAnswer>& answers) {
  std::function<void()> wake;
  {
    MutexLock lock(mutex_);
    // On a size mismatch nothing changes, and asked_claims_ stays for a retry or claims_failed.
    if (answers.size() != asked_claims_.size()) return false;
    bool settled = false;
    for (size_t i = 0; i < answers.size(); ++i) {
      const TickId& id = asked_claims_[i];
      const ClaimAnswer& answer = answers[i];
      auto it = entries_.find(id);
      if (it == entries_.end() || it->second.state != State::kAsked) {
        // Nobody wants it any more (closed, forgotten): give the lease back.
        if (answer.won && answer.slot) to_release_.push_back(RunningLease{id.first, *answer.slot});
        continue;
      }
      Entry& entry = it->second;
      if (entry.abandoned) {
        if (answer.won && answer.slot) to_release_.push_back(RunningLease{id.first, *answer.slot});
        entries_.erase(it);
        continue;
      }
      entry.state = answer.won ? State::kWon : State::kLost;
      // A win without a slot is stored as slotless, which makes settle_from ask for a lease.
      entry.slot = answer.won ? answer.slot : std::nullopt;
      if (entry.waiting) {
        settle_from(id, entry);  // erases the entry
        settled = true;
      }
    }
    asked_claims_.clear();
    if (!to_release_.empty()) work_ready_.notify_all();
    if (settled) wake = wake_loop_;
  }
  if (wake) wake();
  return true;
}

bool ClaimBook::answer_leases(const std::vector<std::optional<uint32_t>>& slots) {
  std::function<void()> wake;
  {
    MutexLock lock(mutex_);
    if (slots.size() != asked_leases_.size()) return false;
    bool settled = false;
    for (size_t i = 0; i < slots.size(); ++i) {
      const LeaseRequest& request = asked_leases_[i];
      auto ticket = tickets_.find(request.ticket);
      if (ticket == tickets_.end()) {
        if (slots[i]) to_release_.push_back(RunningLease{request.key, *slots[i]});
        continue;
      }
      const uint64_t execution = ticket->second;
      tickets_.erase(ticket);
      if (slots[i]) {
        settle(execution, RunningLease{request.key, *slots[i]}, std::nullopt);
      } else {
        // No slot for the lease: the run is booked as coalesced.
        settle(execution, std::nullopt, SkipReason::kCoalesced);
      }
      if (auto it = parked_.find(execution); it != parked_.end()) unpark(it);
      settled = true;
    }
    asked_leases_.clear();
    if (!to_release_.empty()) work_ready_.notify_all();
    if (settled) wake = wake_loop_;
  }
  if (wake) wake();
  return true;
}

// Asked claims go back to kWanted for the next take_work, except abandoned ones, which no run
// needs any more.
void ClaimBook::claims_failed() {
  MutexLock lock(mutex_);
  for (TickId& id : asked_claims_) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.state != State::kAsked) continue;
    if (it->second.abandoned) {
      entries_.erase(it);  // nobody waits for it any more
      continue;
    }
    it->second.state = State::kWanted;
    to_claim_.push_back(std::move(id));
  }
  asked_claims_.clear();
}

void ClaimBook::leases_failed() {
  MutexLock lock(mutex_);
  for (LeaseRequest& request : asked_leases_) {
    // Requests whose ticket was given up meanwhile are dropped rather than retried.
    if (tickets_.contains(request.ticket)) to_lease_.push_back(std::move(request));
  }
  asked_leases_.clear();
}

uint64_t ClaimBook::unclaimed_total() const {
  MutexLock lock(mutex_);
  return unclaimed_;
}

void ClaimBook::release(RunningLease lease) {
  MutexLock lock(mutex_);
  to_release_.push_back(std::move(lease));
  work_ready_.notify_all();
}

// The mutex and condition variable are reset first, since threads that held them do not exist in
// the child; unclaimed_ and next_ticket_ carry over.
void ClaimBook::reset_in_forked_child() {
  mutex_.reset_in_forked_child();
  work_ready_.reset_in_forked_child();
  // A scheduler made before the fork may be started in the child.
  phase_ = Phase::kIdle;
  wake_loop_ = nullptr;
  entries_.clear();
  parked_.clear();
  give_ups_.clear();
  tickets_.clear();
  to_claim_.clear();
  asked_claims_.clear();
  to_lease_.clear();
  asked_leases_.clear();
  // The parent holds these leases, and gives them back itself.
  to_release_.clear();
  settled_ = SettledRuns{};
}

}  // namespace brisklet
