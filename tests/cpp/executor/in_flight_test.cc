/*
 * Tests InFlightTable, which maps an execution id to its job id, optional deadline and timed_out
 * flag, and tests ExecutionCounter. sweep_timed_out marks every entry whose deadline is at or
 * before now and that is not yet timed out. It returns their job ids, earliest deadline first, and
 * leaves the entries in the table. earliest_deadline looks only at entries not yet swept. remove
 * hands an entry back once, with its flag, so a finishing worker can tell whether a sweep already
 * settled it. The tests cover ordering, replacement, a randomized model check and a race between
 * sweep and remove.
 */
#include "executor/in_flight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"

namespace brisklet {
namespace {

// Fresh entries start not timed out, as the loop inserts them.
InFlightExecution entry(std::string job, std::optional<Instant> deadline) {
  return InFlightExecution{std::move(job), deadline, false};
}

TEST(InFlightTable, RemoveHandsBackTheEntryOnce) {
  InFlightTable table;
  table.insert(7, entry("job-a", Instant{5, 0}));
  table.insert(8, entry("job-b", std::nullopt));
  EXPECT_EQ(table.size(), 2u);

  auto removed = table.remove(7);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->job_id, "job-a");
  EXPECT_EQ(removed->deadline, (Instant{5, 0}));
  EXPECT_FALSE(removed->timed_out);
  EXPECT_FALSE(table.remove(7).has_value());
  EXPECT_FALSE(table.remove(99).has_value());
  EXPECT_EQ(table.size(), 1u);
  // The removed entry's deadline is gone from the index too.
  EXPECT_EQ(table.earliest_deadline(), std::nullopt);
  // With no deadline left, even a sweep at a far-off instant finds nothing.
  EXPECT_TRUE(table.sweep_timed_out({UINT64_MAX, 0}).empty());
}

TEST(InFlightTable, SweepTakesDeadlinesAtOrBeforeNowOnceAndEarliestFirst) {
  InFlightTable table;
  table.insert(1, entry("late", Instant{10, 2}));
  table.insert(2, entry("edge", Instant{10, 1}));
  table.insert(3, entry("early", Instant{9, 999'999'999}));
  table.insert(4, entry("none", std::nullopt));
  table.insert(5, entry("later", Instant{11, 0}));

  EXPECT_EQ(table.earliest_deadline(), (Instant{9, 999'999'999}));
  // "early" (9 s + 999999999 ns) and "edge" (10 s + 1 ns) are at or before now; "late" is 1 ns
  // after, "none" has no deadline and is never swept.
  EXPECT_EQ(table.sweep_timed_out({10, 1}),
            (std::vector<std::string>{"early", "edge"}));
  // Already timed out: not returned again, and no longer the earliest.
  EXPECT_TRUE(table.sweep_timed_out({10, 1}).empty());
  // Swept entries no longer count toward the earliest deadline.
  EXPECT_EQ(table.earliest_deadline(), (Instant{10, 2}));
  // Timed-out entries stay until their worker removes them.
  EXPECT_EQ(table.size(), 5u);
  auto edge = table.remove(2);
  ASSERT_TRUE(edge.has_value());
  // The swept entry comes back with timed_out set, so its worker knows the sweep already settled
  // it.
  EXPECT_TRUE(edge->timed_out);
  auto late = table.remove(1);
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->timed_out);
  // With "late" removed, the pending deadline left is "later" at 11 s.
  EXPECT_EQ(table.earliest_deadline(), (Instant{11, 0}));
  EXPECT_EQ(table.sweep_timed_out({UINT64_MAX, 999'999'999}),
            (std::vector<std::string>{"later"}));
  EXPECT_EQ(table.earliest_deadline(), std::nullopt);
}

TEST(InFlightTable, ReplacingAnEntryReplacesItsDeadline) {
  struct Case {
    const char* what;
    std::optional<Instant> first;
    std::optional<Instant> second;
  };
  for (const Case& c : {Case{"earlier to later", Instant{1, 0}, Instant{3, 0}},
                        Case{"later to earlier", Instant{3, 0}, Instant{1, 0}},
                        Case{"deadline to none", Instant{1, 0}, std::nullopt},
                        Case{"none to deadline", std::nullopt, Instant{2, 0}},
                        Case{"same deadline", Instant{2, 0}, Instant{2, 0}}}) {
    SCOPED_TRACE(c.what);
    InFlightTable table;
    table.insert(42, entry("old", c.first));
    // A second insert with the same id replaces the entry and its deadline index; the size stays
    // 1.
    table.insert(42, entry("new", c.second));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.earliest_deadline(), c.second);
    // A sweep at 2 s takes the new entry only if its deadline is at or before 2 s. For example, in
    // "earlier to later" the 3 s deadline survives this sweep and is taken by the far-off one.
    auto swept = table.sweep_timed_out({2, 0});
    std::vector<std::string> expected;
    if (c.second && *c.second <= Instant{2, 0}) expected.push_back("new");
    EXPECT_EQ(swept, expected);
    std::vector<std::string> rest;
    if (c.second && *c.second > Instant{2, 0}) rest.push_back("new");
    EXPECT_EQ(table.sweep_timed_out({UINT64_MAX, 0}), rest);
    EXPECT_EQ(table.earliest_deadline(), std::nullopt);
  }
}

TEST(InFlightTable, ReplacingATimedOutEntryMakesItPendingAgain) {
  InFlightTable table;
  table.insert(1, entry("first", Instant{1, 0}));
  EXPECT_EQ(table.sweep_timed_out({1, 0}).size(), 1u);
  // Reinserting clears the timed_out flag and puts the new 2 s deadline back among the pending
  // ones.
  table.insert(1, entry("second", Instant{2, 0}));
  EXPECT_EQ(table.earliest_deadline(), (Instant{2, 0}));
  EXPECT_EQ(table.sweep_timed_out({5, 0}), (std::vector<std::string>{"second"}));
}

// Random operations against a plain map that is searched in full each time.
TEST(InFlightTable, AgreesWithABruteForceModel) {
  struct ModelEntry {
    std::string job;
    std::optional<Instant> deadline;
    bool timed_out = false;
  };
  std::map<uint64_t, ModelEntry> model;
  InFlightTable table;
  // A fixed seed makes each run replay the same sequence.
  std::mt19937_64 rng(12345);
  const int steps = test_support::sanitized() ? 3'000 : 30'000;
  uint64_t now_secs = 0;
  for (int step = 0; step < steps; ++step) {
    // A pool of 400 ids makes inserts often replace existing entries and removes often hit one.
    uint64_t id = rng() % 400;
    // Out of 8 outcomes, 3 insert, 2 remove, 1 sweeps and 2 check earliest_deadline and size.
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        std::optional<Instant> deadline;
        if (rng() % 4 != 0) {
          // One insert in four has no deadline. Deadlines are under 50 s ahead with 0 to 2 ns, so
          // equal and 1 ns-apart deadlines are common.
          deadline = Instant{now_secs + rng() % 50, static_cast<uint32_t>(rng() % 3)};
        }
        std::string job = std::string("j") + std::to_string(rng() % 50);
        table.insert(id, entry(job, deadline));
        model[id] = ModelEntry{job, deadline, false};
        break;
      }
      case 3:
      case 4: {
        auto got = table.remove(id);
        auto it = model.find(id);
        ASSERT_EQ(got.has_value(), it != model.end());
        if (got) {
          EXPECT_EQ(got->job_id, it->second.job);
          EXPECT_EQ(got->deadline, it->second.deadline);
          EXPECT_EQ(got->timed_out, it->second.timed_out);
          model.erase(it);
        }
        break;
      }
      case 5: {
        now_secs += rng() % 5;
        Instant now{now_secs, static_cast<uint32_t>(rng() % 3)};
        // Due entries are sorted by (deadline, execution id), so for equal deadlines the table
        // must return job ids in id order.
        std::vector<std::pair<Instant, uint64_t>> due;
        for (auto& [key, e] : model) {
          if (!e.timed_out && e.deadline && *e.deadline <= now)
            due.emplace_back(*e.deadline, key);
        }
        std::sort(due.begin(), due.end());
        std::vector<std::string> expected;
        for (auto& [deadline, key] : due) {
          // The model marks entries the way the sweep does; they stay until removed.
          model[key].timed_out = true;
          expected.push_back(model[key].job);
        }
        ASSERT_EQ(table.sweep_timed_out(now), expected);
        break;
      }
      default: {
        std::optional<Instant> earliest;
        for (auto& [key, e] : model) {
          // Timed-out entries are skipped here, as they are in the table.
          if (!e.timed_out && e.deadline && (!earliest || *e.deadline < *earliest)) {
            earliest = e.deadline;
          }
        }
        ASSERT_EQ(table.earliest_deadline(), earliest);
        ASSERT_EQ(table.size(), model.size());
      }
    }
  }
}

// Workers finishing while the loop sweeps: every execution must be settled
// exactly once, either by the sweep or by a remove that finds it not timed
// out.
TEST(InFlightTable, SweepAndRemoveSettleEachExecutionExactlyOnce) {
  InFlightTable table;
  // Fewer iterations under a sanitizer.
  const uint64_t per_thread = test_support::sanitized() ? 2'000 : 20'000;
  const int removers = 2;
  std::atomic<uint64_t> clock_secs{0};
  std::atomic<int> removers_done{0};
  // For each thread and index, set when remove returned that execution not yet timed out.
  std::vector<std::vector<uint8_t>> removed_live(removers,
                                                 std::vector<uint8_t>(per_thread, 0));
  // Indexed by execution id, since each job name is its id in decimal.
  std::vector<uint64_t> swept_counts(removers * per_thread, 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < removers; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < per_thread; ++i) {
        // Each thread uses its own block of ids, so the threads never collide.
        uint64_t id = t * per_thread + i;
        table.insert(
            id, entry(std::to_string(id), Instant{clock_secs.load() + (i % 3), 0}));
        // On odd i, the thread removes the previous id and this one, so every id is removed
        // exactly once by its own thread.
        if (i % 2 == 1) {
          // Finish an older execution, racing the sweeper.
          uint64_t old_id = id - 1;
          auto e = table.remove(old_id);
          // A remove that finds the entry timed out does not count, because the sweep already
          // settled it.
          if (e && !e->timed_out) removed_live[t][i - 1] = 1;
          e = table.remove(id);
          if (e && !e->timed_out) removed_live[t][i] = 1;
        }
      }
      removers_done.fetch_add(1);
    });
  }
  std::thread sweeper([&] {
    while (true) {
      // Reading the flag before the sweep guarantees one more pass after every remover has
      // finished.
      bool last = removers_done.load() == removers;
      clock_secs.fetch_add(1);
      for (const std::string& job : table.sweep_timed_out({clock_secs.load(), 0})) {
        ++swept_counts[std::stoull(job)];
      }
      (void)table.earliest_deadline();
      if (last) break;
    }
    // Everything left: time runs out for all of it.
    for (const std::string& job : table.sweep_timed_out({UINT64_MAX, 0})) {
      ++swept_counts[std::stoull(job)];
    }
  });
  for (auto& t : threads) t.join();
  sweeper.join();

  for (int t = 0; t < removers; ++t) {
    for (uint64_t i = 0; i < per_thread; ++i) {
      uint64_t id = t * per_thread + i;
      // Each execution must be settled by exactly one path: a sweep or a live remove.
      ASSERT_EQ(swept_counts[id] + removed_live[t][i], 1u) << "execution " << id;
    }
  }
}

// 4 threads each take 10000 values from one counter concurrently.
TEST(ExecutionCounter, ConcurrentTakesAreUniqueAndDense) {
  ExecutionCounter counter;
  const int threads = 4;
  const int per_thread = 10'000;
  std::vector<std::vector<uint64_t>> taken(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) taken[t].push_back(counter.take());
    });
  }
  for (auto& t : pool) t.join();
  std::set<uint64_t> all;
  for (auto& v : taken) all.insert(v.begin(), v.end());
  // 40000 distinct values show that no value was handed out twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(threads * per_thread));
  // Values run densely from 0 to 39999, and the next take continues at 40000.
  EXPECT_EQ(*all.begin(), 0u);
  EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(threads * per_thread - 1));
  EXPECT_EQ(counter.take(), static_cast<uint64_t>(threads * per_thread));
}

}  // namespace
}  // namespace brisklet
