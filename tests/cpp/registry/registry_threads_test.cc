// Registrations, removals, listing, loop passes, timeouts and worker
// bookings all at once on one registry. Run under ThreadSanitizer by
// `make tsan-test`; here it also checks that no execution is lost or counted
// twice while the table changes underneath.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "registry/registry.h"
#include "registry/registry_fixtures.h"

namespace brisklet {
namespace {

using test_support::ManualClock;
using test_support::ProbeCallback;

// Started executions waiting for a worker, and what became of each job.
class Ledger {
 public:
  void started(const std::string& id) {
    std::lock_guard lock(mutex_);
    ++jobs_[id].started;
    queue_.push_back(id);
    cv_.notify_one();
  }
  // Blocks for the next execution; nothing once closed and drained.
  std::optional<std::string> next() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    std::string id = std::move(queue_.front());
    queue_.pop_front();
    return id;
  }
  std::optional<std::string> try_next() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    std::string id = std::move(queue_.front());
    queue_.pop_front();
    return id;
  }
  void booked(const std::string& id, bool timed_out) {
    std::lock_guard lock(mutex_);
    ++jobs_[id].booked;
    if (timed_out) ++jobs_[id].timed_out;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  struct Counts {
    uint64_t started = 0;
    uint64_t booked = 0;
    uint64_t timed_out = 0;
  };
  Counts counts(const std::string& id) {
    std::lock_guard lock(mutex_);
    return jobs_[id];
  }

 private:
  std::mutex mutex_;  // a leaf: taken inside the registry mutex by on_started
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::map<std::string, Counts> jobs_;
  bool closed_ = false;
};

TEST(RegistryThreads, ConcurrentUseKeepsEveryCountExact) {
  const bool sanitized = std::getenv("BRISKLET_SANITIZED") != nullptr;
  const int passes = sanitized ? 300 : 1000;
  const int churn = sanitized ? 300 : 2000;

  ManualClock clock({100, 0}, {1'700'000'000, 0});
  auto registry = std::make_shared<JobRegistry>(clock);
  Ledger ledger;

  // Jobs that live through the whole test; their counts are checked at the end.
  std::vector<std::string> stable;
  for (uint64_t i = 0; i < 12; ++i) {
    JobOptions options;
    options.max_instances = static_cast<uint32_t>(1 + i % 3);
    Job job = make_job("stable", Interval{1 + i % 3}, options).value();
    stable.push_back(registry->insert(job, std::make_shared<ProbeCallback>()).value());
  }
  std::map<std::string, uint64_t> ticks;  // loop thread only until joined
  std::latch go(5);  // loop, two workers, two registrars start together

  std::thread loop([&] {
    go.arrive_and_wait();
    for (int pass = 0; pass < passes; ++pass) {
      clock.advance(Duration::millis(500));
      const Instant start = clock.monotonic_now();
      // Every fifth pass declares one queued execution timed out.
      if (pass % 5 == 0) {
        if (std::optional<std::string> id = ledger.try_next()) {
          registry->book_timeouts({*id});
          ledger.booked(*id, true);
        }
      }
      for (const std::string& id : registry->due_job_ids(start)) {
        Result<TickResult> tick = registry->take_due_tick(
            id, start, [&](const std::optional<Instant>&) { ledger.started(id); });
        if (!tick.ok()) {
          ADD_FAILURE() << tick.error().message;  // keep going: workers wait on close()
          continue;
        }
        if (tick.value().kind != TickKind::kAbsent) ++ticks[id];
      }
      (void)registry->earliest_next_due();
    }
    ledger.close();
  });

  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      go.arrive_and_wait();
      while (std::optional<std::string> id = ledger.next()) {
        std::optional<RunParameters> params = registry->run_parameters(*id);
        std::optional<std::string> error;
        if (!params) {
          error = "job was removed before it ran";
        } else if (w == 1) {
          error = "worker 1 fails";  // one worker's executions all fail
        }
        registry->book_outcome(*id, error);
        ledger.booked(*id, false);
      }
    });
  }

  std::vector<std::thread> registrars;
  for (int r = 0; r < 2; ++r) {
    registrars.emplace_back([&] {
      go.arrive_and_wait();
      std::vector<std::string> mine;
      for (int i = 0; i < churn; ++i) {
        if (i % 3 == 2 && !mine.empty()) {
          EXPECT_TRUE(registry->remove(mine.back()));
          mine.pop_back();
        } else {
          // Mostly idle jobs, a few due every pass.
          Job job = make_job("churn", Interval{i % 10 == 0 ? 1u : 3600u}, JobOptions{})
                        .value();
          mine.push_back(
              registry->insert(job, std::make_shared<ProbeCallback>()).value());
        }
        if (i % 50 == 0) {
          for (const Job& j : registry->snapshot_all()) {
            EXPECT_LE(j.running, j.max_instances);
          }
        }
      }
    });
  }

  for (auto& t : registrars) t.join();
  loop.join();
  for (auto& t : workers) t.join();

  for (const Job& job : registry->snapshot_all()) {
    if (job.name != "stable") continue;
    const Ledger::Counts counts = ledger.counts(job.id);
    EXPECT_EQ(counts.started, counts.booked);
    EXPECT_EQ(job.running, 0u);
    EXPECT_EQ(job.run_count + job.error_count, counts.booked);
    EXPECT_EQ(job.timeout_count, counts.timed_out);
    EXPECT_GT(counts.started, 0u);
    EXPECT_EQ(counts.started + job.coalesced_count, ticks[job.id]);
  }
  const size_t churn_left = static_cast<size_t>(churn - 2 * (churn / 3));
  EXPECT_EQ(registry->size(), stable.size() + 2 * churn_left);
}

}  // namespace
}  // namespace brisklet
