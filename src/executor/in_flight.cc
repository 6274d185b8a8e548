/*
 * Backs the table with a State held by unique_ptr: a hash map of entries, an ordered (deadline,
 * id) index, and the finished outcomes waiting to be booked. Every method holds the adaptive mutex
 * for all of its work. The invariant is that the index holds a pair exactly when an entry has a
 * deadline and timed_out is false, so insert, take_out and the sweep update both together. The
 * sweep marks entries timed out and finish() moves a finished entry's outcome into unbooked,
 * dropping it when the entry had timed out.
 */
#include "executor/in_flight.h"

#include <set>
#include <unordered_map>
#include <utility>

#include "registry/seeded_hash.h"

namespace brisklet {

struct InFlightTable::State {
  std::unordered_map<uint64_t, InFlightExecution, SeededHash> entries;
  // (deadline, execution id) of every entry with a deadline and timed_out
  // false; an entry leaves it when it is swept or removed.
  std::set<std::pair<Instant, uint64_t>> pending_deadlines;
  std::vector<FinishedExecution> unbooked;

  // The caller holds the mutex. The index pair is dropped before the entry so the two never
  // disagree.
  std::optional<InFlightExecution> take_out(uint64_t execution_id) {
    auto it = entries.find(execution_id);
    if (it == entries.end()) return std::nullopt;
    if (it->second.deadline && !it->second.timed_out) {
      pending_deadlines.erase({*it->second.deadline, execution_id});
    }
    std::optional<InFlightExecution> out(std::move(it->second));
    entries.erase(it);
    return out;
  }
};

InFlightTable::InFlightTable() : state_(std::make_unique<State>()) {}

InFlightTable::~InFlightTable() = default;

void InFlightTable::insert(uint64_t execution_id, InFlightExecution execution) {
  Lock lock(mutex_);
  State& s = *state_;
  // When the id already exists, its old pair must go. For example, id 7 with deadline 10 replaced
  // by one with deadline 20 would otherwise be marked timed out by a sweep at 10.
  auto [it, inserted] = s.entries.try_emplace(execution_id);
  if (!inserted && it->second.deadline && !it->second.timed_out) {
    s.pending_deadlines.erase({*it->second.deadline, execution_id});
  }
  if (execution.deadline && !execution.timed_out) {
    s.pending_deadlines.emplace(*execution.deadline, execution_id);
  }
  it->second = std::move(execution);
}

std::optional<InFlightExecution> InFlightTable::remove(uint64_t execution_id) {
  Lock lock(mutex_);
  return state_->take_out(execution_id);
}

void InFlightTable::finish(uint64_t execution_id, FinishedExecution::Kind kind,
                           std::optional<std::string> error, uint32_t attempts) {
  Lock lock(mutex_);
  std::optional<InFlightExecution> entry = state_->take_out(execution_id);
  // A timed-out entry was already booked by the loop, so only its removal stays; a missing id does
  // nothing.
  if (!entry || entry->timed_out) return;
  state_->unbooked.push_back(FinishedExecution{std::move(entry->job_id), kind,
                                               std::move(error), attempts,
                                               entry->planned, entry->handed_out});
}

void InFlightTable::set_planned(uint64_t execution_id, double planned) {
  Lock lock(mutex_);
  auto it = state_->entries.find(execution_id);
  if (it != state_->entries.end()) it->second.planned = planned;
}

std::vector<std::pair<uint64_t, std::string>> InFlightTable::running() const {
  std::vector<std::pair<uint64_t, std::string>> out;
  Lock lock(mutex_);
  for (const auto& [id, e] : state_->entries) {
    // Timed-out entries stay in the map until finish() or remove(), but they are not listed here.
    if (!e.timed_out) out.emplace_back(id, e.job_id);
  }
  return out;
}

std::vector<FinishedExecution> InFlightTable::take_unbooked() {
  std::vector<FinishedExecution> out;
  Lock lock(mutex_);
  // The swap empties unbooked and hands over its contents, in finishing order, under one hold.
  out.swap(state_->unbooked);
  return out;
}

std::vector<std::string> InFlightTable::sweep_timed_out(
    Instant now, std::vector<std::pair<double, Instant>>* timing) {
  std::vector<std::string> job_ids;
  Lock lock(mutex_);
  State& s = *state_;
  auto it = s.pending_deadlines.begin();
  // The set is ordered by deadline, then id. With deadlines 5, 8 and 12 and now at 8, the first
  // two are swept.
  while (it != s.pending_deadlines.end() && it->first <= now) {
    // The invariant guarantees that the id is in the map.
    InFlightExecution& e = s.entries.at(it->second);
    e.timed_out = true;
    job_ids.push_back(e.job_id);
    if (timing != nullptr) timing->emplace_back(e.planned, e.handed_out);
    it = s.pending_deadlines.erase(it);
  }
  return job_ids;
}

std::optional<Instant> InFlightTable::earliest_deadline() const {
  Lock lock(mutex_);
  if (state_->pending_deadlines.empty()) return std::nullopt;
  return state_->pending_deadlines.begin()->first;
}

size_t InFlightTable::size() const {
  Lock lock(mutex_);
  return state_->entries.size();
}

void InFlightTable::lock_for_fork() { mutex_.lock(); }

void InFlightTable::unlock_after_fork() { mutex_.unlock(); }

void InFlightTable::reset_in_forked_child() {
  mutex_.reset_in_forked_child();
  // Entries and the index are cleared together, which keeps the invariant.
  state_->entries.clear();
  state_->pending_deadlines.clear();
  // `unbooked` stays: those executions ended before the fork, and the
  // child books them too.
}

}  // namespace brisklet
