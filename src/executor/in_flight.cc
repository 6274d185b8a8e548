#include "executor/in_flight.h"

#include <time.h>

#include <set>
#include <unordered_map>
#include <utility>

#include "registry/os_random.h"

namespace brisklet {
namespace {

uint64_t mix64(uint64_t x) {
  // splitmix64's finaliser: every input bit reaches every output bit.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

uint64_t random_seed() {
  uint64_t seed = 0;
  if (os_random_bytes(&seed, sizeof seed) == 0) return seed;
  // No random source: the seed only spreads keys, so a clock-and-address
  // value keeps the table working instead of failing the Scheduler.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return mix64(static_cast<uint64_t>(ts.tv_nsec) ^
               (static_cast<uint64_t>(ts.tv_sec) << 32) ^
               reinterpret_cast<uintptr_t>(&seed));
}

struct SeededHash {
  uint64_t seed;
  size_t operator()(uint64_t key) const { return mix64(key ^ seed); }
};

}  // namespace

struct InFlightTable::State {
  State() : entries(16, SeededHash{random_seed()}) {}

  std::unordered_map<uint64_t, InFlightExecution, SeededHash> entries;
  // (deadline, execution id) of every entry with a deadline and timed_out
  // false; an entry leaves it when it is swept or removed.
  std::set<std::pair<Instant, uint64_t>> pending_deadlines;
};

InFlightTable::InFlightTable() : state_(std::make_unique<State>()) {}

InFlightTable::~InFlightTable() = default;

void InFlightTable::insert(uint64_t execution_id, InFlightExecution execution) {
  std::lock_guard lock(mutex_);
  State& s = *state_;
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
  std::lock_guard lock(mutex_);
  State& s = *state_;
  auto it = s.entries.find(execution_id);
  if (it == s.entries.end()) return std::nullopt;
  if (it->second.deadline && !it->second.timed_out) {
    s.pending_deadlines.erase({*it->second.deadline, execution_id});
  }
  std::optional<InFlightExecution> out(std::move(it->second));
  s.entries.erase(it);
  return out;
}

std::vector<std::string> InFlightTable::sweep_timed_out(Instant now) {
  std::vector<std::string> job_ids;
  std::lock_guard lock(mutex_);
  State& s = *state_;
  auto it = s.pending_deadlines.begin();
  while (it != s.pending_deadlines.end() && it->first <= now) {
    InFlightExecution& e = s.entries.at(it->second);
    e.timed_out = true;
    job_ids.push_back(e.job_id);
    it = s.pending_deadlines.erase(it);
  }
  return job_ids;
}

std::optional<Instant> InFlightTable::earliest_deadline() const {
  std::lock_guard lock(mutex_);
  if (state_->pending_deadlines.empty()) return std::nullopt;
  return state_->pending_deadlines.begin()->first;
}

size_t InFlightTable::size() const {
  std::lock_guard lock(mutex_);
  return state_->entries.size();
}

}  // namespace brisklet
