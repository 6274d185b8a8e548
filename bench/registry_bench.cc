// Registry costs at scale: registration, listing and the per-pass queries
// with 100,000 interval jobs. Prints figures; asserts nothing about time.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cron/cron.h"
#include "registry/job.h"
#include "registry/registry.h"

namespace {

using brisklet::Callback;
using brisklet::Duration;
using brisklet::Instant;
using brisklet::Interval;
using brisklet::JobOptions;
using brisklet::JobRegistry;

using Clock = std::chrono::steady_clock;

// A callback that succeeds at once, so the figures measure the registry rather than any work a job
// does.
class NoopCallback final : public Callback {
 public:
  brisklet::AttemptResult call_once(const brisklet::Attempt&) override {
    return brisklet::AttemptResult::success();
  }
};

// Elapsed milliseconds on the steady clock as a double, so sub-millisecond passes keep their
// fraction.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr int kJobs = 100'000;
  JobRegistry registry;
  // One callback object shared by every job below, so the insert figures do not include making a
  // callback per job.
  auto callback = std::make_shared<NoopCallback>();

  auto start = Clock::now();
  for (int i = 0; i < kJobs; ++i) {
    // Periods of 1 h and up: nothing becomes due while measuring.
    auto job = brisklet::make_job("job", Interval{3600 + static_cast<uint64_t>(i % 97)},
                                  JobOptions{});
    // A failed make_job or insert ends the bench with status 1 instead of printing figures for a
    // partly filled registry.
    if (!job || !registry.insert(std::move(job).value(), callback)) {
      std::fprintf(stderr, "insert failed\n");
      return 1;
    }
  }
  const double insert_ms = ms_since(start);
  // insert_ms * 1000 / kJobs gives microseconds per job: 250 ms over 100,000 jobs prints 2.50 us
  // each.
  std::printf("insert (make_job + insert) x %d: %.1f ms total, %.2f us each\n", kJobs,
              insert_ms, insert_ms * 1000 / kJobs);

  constexpr int kSnapshots = 5;
  start = Clock::now();
  size_t listed = 0;
  // listed sums the sizes of all five snapshots, so listed / kSnapshots below is the job count of
  // one listing.
  for (int i = 0; i < kSnapshots; ++i) listed += registry.snapshot_all().size();
  std::printf("snapshot_all over %zu jobs: %.2f ms each\n", listed / kSnapshots,
              ms_since(start) / kSnapshots);

  constexpr int kPasses = 200'000;
  // One instant serves all 200,000 passes, so every pass asks the registry the same question.
  const Instant now = brisklet::system_clock().monotonic_now();
  size_t due = 0;
  start = Clock::now();
  for (int i = 0; i < kPasses; ++i) {
    due += registry.due_job_ids(now).size();
    // A full registry that reports no earliest due instant ends the bench with status 1.
    if (!registry.earliest_next_due()) return 1;
  }
  const double pass_ms = ms_since(start);
  std::printf("due_job_ids + earliest_next_due, %d jobs, %zu due: %.3f us per pass\n",
              kJobs, due / kPasses, pass_ms * 1000 / kPasses);

  // A pass where 1,000 jobs are due: collect and book them.
  JobRegistry busy;
  for (int i = 0; i < kJobs; ++i) {
    // The first 1,000 jobs get a 1 s period and the other 99,000 get 3600 s, so at two seconds
    // ahead only the short-period ones fall due.
    auto job = brisklet::make_job("job", Interval{i < 1000 ? 1u : 3600u}, JobOptions{});
    if (!busy.insert(std::move(job).value(), callback)) return 1;
  }
  // The instant two seconds ahead is computed rather than slept to, so the bench does not wait.
  const Instant later = brisklet::checked_add(brisklet::system_clock().monotonic_now(),
                                              Duration::seconds(2))
                            .value();
  start = Clock::now();
  std::vector<std::string> ids = busy.due_job_ids(later);
  for (const std::string& id : ids) {
    // Each collected id is taken at the same instant; any refusal ends the bench with status 1.
    if (!busy.take_due_tick(id, later, {})) return 1;
  }
  std::printf("pass with %zu of %d jobs due (collect + take_due_tick each): %.3f ms\n",
              ids.size(), kJobs, ms_since(start));

  start = Clock::now();
  // Booking is timed apart from collection, with std::nullopt as the outcome for every id taken
  // above.
  for (const std::string& id : ids) busy.book_outcome(id, std::nullopt);
  std::printf("book_outcome x %zu: %.3f ms\n", ids.size(), ms_since(start));

  // Cron registration pays for a next-run search in local time.
  constexpr int kCronJobs = 10'000;
  JobRegistry crons;
  const char* expressions[] = {"*/5 * * * *", "0 9 * * 1-5", "30 2 1 * *",
                               "0 0 29 2 *"};
  // Each expression is timed on its own over kCronJobs / 4 = 2,500 inserts, since the next-run
  // search cost depends on the expression.
  for (const char* expression : expressions) {
    auto schedule = brisklet::parse_cron(expression);
    if (!schedule) return 1;
    start = Clock::now();
    for (int i = 0; i < kCronJobs / 4; ++i) {
      auto job = brisklet::make_job("cron", schedule.value(), JobOptions{});
      if (!crons.insert(std::move(job).value(), callback)) return 1;
    }
    std::printf("cron insert '%s' x %d: %.2f us each\n", expression, kCronJobs / 4,
                ms_since(start) * 1000 / (kCronJobs / 4));
  }

  // Remove half the jobs by id, as remove_job would.
  std::vector<brisklet::Job> all = registry.snapshot_all();
  start = Clock::now();
  // Removes every second job, indices 0, 2, 4 and so on; (all.size() + 1) / 2 counts them, so
  // 100,000 jobs give 50,000 removals.
  for (size_t i = 0; i < all.size(); i += 2) registry.remove(all[i].id);
  std::printf("remove x %zu: %.1f ms\n", (all.size() + 1) / 2, ms_since(start));
  return 0;
}
