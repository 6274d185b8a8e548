// The due index against a brute-force model: after every step of a random
// sequence of inserts, replacements, removals, clock moves and loop passes,
// due_job_ids and earliest_next_due must agree with a plain scan of the
// model, and every advance must land where stepping the grid one period at a
// time lands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "registry/registry.h"
#include "registry/registry_fixtures.h"

namespace brisklet {
namespace {

using test_support::ManualClock;

uint64_t to_ns(Instant at) { return at.secs * kNanosPerSecond + at.nanos; }
Instant from_ns(uint64_t ns) {
  return {ns / kNanosPerSecond, static_cast<uint32_t>(ns % kNanosPerSecond)};
}

struct ModelJob {
  uint64_t due_ns;
  uint64_t period_secs;
};

class IndexModel {
 public:
  explicit IndexModel(uint64_t seed)
      : rng_(seed), clock_({1000, 0}, {1'700'000'000, 0}), registry_(clock_) {}

  void run(int steps) {
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      const int roll = pick(0, 99);
      if (roll < 30 && jobs_.size() < 150) {
        insert(std::nullopt);
      } else if (roll < 35 && !jobs_.empty()) {
        insert(random_id());  // replace an existing job under its id
      } else if (roll < 45 && !jobs_.empty()) {
        remove(random_id());
      } else if (roll < 70) {
        advance(pick(0, 3) == 0 ? pick(0, 999) : pick(0, 25), pick(0, 999'999'999));
      } else if (roll < 95) {
        pass();
      } else if (!jobs_.empty()) {
        take(random_id());  // a job that is not necessarily due
      }
      check_queries();
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string random_id() {
    auto it = jobs_.begin();
    std::advance(it, pick(0, static_cast<int>(jobs_.size()) - 1));
    return it->first;
  }

  uint64_t now_ns() const { return to_ns(clock_.monotonic_now()); }

  void advance(int secs, int nanos) {
    clock_.advance({static_cast<uint64_t>(secs), static_cast<uint32_t>(nanos)});
  }

  void insert(std::optional<std::string> id) {
    // Few distinct periods, so many jobs share a due instant.
    const uint64_t period = static_cast<uint64_t>(pick(1, 12));
    Job job = make_job("j", Interval{period}, JobOptions{}).value();
    if (id) job.id = *id;
    const std::string key = registry_.insert(job, nullptr).value();
    jobs_[key] = {now_ns() + period * kNanosPerSecond, period};
  }

  void remove(const std::string& id) {
    EXPECT_TRUE(registry_.remove(id));
    jobs_.erase(id);
  }

  void take(const std::string& id) {
    const uint64_t pass_start = now_ns();
    if (pick(0, 1) == 0) advance(pick(0, 2), pick(0, 999'999'999));
    Result<TickResult> tick = registry_.take_due_tick(id, from_ns(pass_start), {});
    ASSERT_TRUE(tick.ok());
    ModelJob& job = jobs_.at(id);
    EXPECT_NE(tick.value().kind, TickKind::kAbsent);
    // Step the grid one period at a time past the fresh clock reading.
    const uint64_t now = now_ns();
    uint64_t next = job.due_ns + job.period_secs * kNanosPerSecond;
    while (next <= now) next += job.period_secs * kNanosPerSecond;
    job.due_ns = next;
    if (tick.value().kind == TickKind::kStarted && pick(0, 1) == 0) {
      registry_.book_outcome(id, std::nullopt);
    }
  }

  void pass() {
    const Instant pass_start = clock_.monotonic_now();
    const std::vector<std::string> got = registry_.due_job_ids(pass_start);
    std::set<std::string> expected;
    for (const auto& [id, job] : jobs_) {
      if (job.due_ns <= to_ns(pass_start)) expected.insert(id);
    }
    const std::set<std::string> got_set(got.begin(), got.end());
    ASSERT_EQ(got_set.size(), got.size()) << "an id was returned twice";
    ASSERT_EQ(got_set, expected);
    // Earliest first, as the index hands them out.
    for (size_t i = 1; i < got.size(); ++i) {
      ASSERT_LE(jobs_.at(got[i - 1]).due_ns, jobs_.at(got[i]).due_ns);
    }
    for (const std::string& id : got) take(id);
  }

  void check_queries() {
    std::optional<uint64_t> earliest;
    for (const auto& [id, job] : jobs_) {
      if (!earliest || job.due_ns < *earliest) earliest = job.due_ns;
    }
    std::optional<Instant> got = registry_.earliest_next_due();
    ASSERT_EQ(got.has_value(), earliest.has_value());
    if (got) {
      ASSERT_EQ(to_ns(*got), *earliest);
    }
    ASSERT_EQ(registry_.size(), jobs_.size());
    // A pass that starts exactly at the earliest due instant sees that job.
    if (earliest) {
      ASSERT_FALSE(registry_.due_job_ids(from_ns(*earliest)).empty());
      ASSERT_TRUE(registry_.due_job_ids(from_ns(*earliest - 1)).empty());
    }
  }

  std::mt19937_64 rng_;
  ManualClock clock_;
  JobRegistry registry_;
  std::map<std::string, ModelJob> jobs_;
};

TEST(DueIndex, AgreesWithABruteForceScanOverRandomOperations) {
  const bool sanitized = std::getenv("BRISKLET_SANITIZED") != nullptr;
  const int steps = sanitized ? 800 : 6000;
  for (uint64_t seed : {1u, 2u, 3u, 20240601u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    IndexModel(seed).run(steps);
  }
}

}  // namespace
}  // namespace brisklet
