#include "executor/claims.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/manual_clock.h"

namespace brisklet {
namespace {

using test_support::ManualClock;

constexpr Duration kPatience = Duration::millis(500);
constexpr Duration kLinger = Duration::seconds(2);

struct Book {
  ManualClock clock;
  ClaimBook book;
  int wakes = 0;

  Book() { book.open([this] { ++wakes; }); }

  Instant at(uint64_t millis) const {
    return *checked_add(Instant{1'000, 0}, Duration::millis(millis));
  }
  void want(const std::string& key, int64_t tick, uint32_t limit = 1) {
    book.want({UpcomingTick{key, tick, limit, at(1'000), kPatience}}, kLinger);
  }
  void park(uint64_t execution, const std::string& key, std::optional<int64_t> tick,
            uint32_t limit = 1) {
    book.park(ParkedRun{Dispatch{"job-" + key, execution, std::nullopt, tick},
                        key, limit, *checked_add(clock.monotonic_now(), kPatience)});
  }
  // What the coordinator would be handed now.
  ClaimWork take() { return book.take_work(clock.monotonic_now(), clock).value(); }
};

std::vector<uint64_t> ids(const std::vector<Dispatch>& records) {
  std::vector<uint64_t> out;
  for (const Dispatch& r : records) out.push_back(r.execution_id);
  return out;
}

// A tick wanted ahead is asked once; its answer decides the parked run at
// once: won with a slot runs (with that lease), lost is claimed elsewhere,
// won without a slot asks for a lease and runs or coalesces on its answer.
TEST(ClaimBook, AnsweredClaimsDecideTheParkedRuns) {
  struct Case {
    const char* what;
    ClaimAnswer answer;
    std::optional<std::optional<uint32_t>> lease_answer;  // when a lease is asked
    bool runs;
    std::optional<SkipReason> skipped;
  };
  const Case cases[] = {
      {"won with a slot", {true, 2}, std::nullopt, true, std::nullopt},
      {"lost", {false, std::nullopt}, std::nullopt, false, SkipReason::kClaimedElsewhere},
      {"won, slot free at due", {true, std::nullopt}, std::optional<uint32_t>(0), true,
       std::nullopt},
      {"won, every slot held", {true, std::nullopt}, std::optional<uint32_t>(), false,
       SkipReason::kCoalesced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Book b;
    b.want("k", 60);
    b.want("k", 60);  // asked for again by a later pass: still one claim
    ClaimWork work = b.take();
    ASSERT_EQ(work.claims.size(), 1u);
    EXPECT_EQ(work.claims[0].key, "k");
    EXPECT_EQ(work.claims[0].tick, 60);
    ASSERT_TRUE(b.book.answer_claims({c.answer}));
    b.park(7, "k", 60);
    if (c.lease_answer) {
      ClaimWork lease = b.take();
      ASSERT_EQ(lease.leases.size(), 1u);
      EXPECT_EQ(lease.leases[0].key, "k");
      ASSERT_TRUE(b.book.answer_leases({*c.lease_answer}));
    }
    SettledRuns settled = b.book.take_settled(b.clock.monotonic_now());
    EXPECT_EQ(settled.to_run.size(), c.runs ? 1u : 0u);
    if (c.runs) {
      ASSERT_TRUE(settled.to_run[0].lease.has_value());
      EXPECT_EQ(settled.to_run[0].lease->key, "k");
    }
    if (c.skipped) {
      ASSERT_EQ(settled.skipped.size(), 1u);
      EXPECT_EQ(settled.skipped[0].first, 7u);
      EXPECT_EQ(settled.skipped[0].second, *c.skipped);
    } else {
      EXPECT_TRUE(settled.skipped.empty());
    }
    EXPECT_FALSE(b.book.earliest_give_up().has_value());
  }
}

// A run parked before its claim was answered waits; the answer wakes the
// loop. A run whose claim was never asked (registered just now) is claimed
// then. A store that fails gets the same claims again on the next take.
TEST(ClaimBook, ParkedRunsWaitForTheirAnswerAndFailuresAreAskedAgain) {
  Book b;
  b.want("early", 10);
  b.park(1, "early", 10);  // due before the coordinator took the claim
  b.park(2, "late", 11);   // never wanted ahead
  EXPECT_TRUE(b.book.take_settled(b.clock.monotonic_now()).empty());
  ClaimWork work = b.take();
  ASSERT_EQ(work.claims.size(), 2u);
  b.book.claims_failed();
  ClaimWork again = b.take();
  ASSERT_EQ(again.claims.size(), 2u);
  EXPECT_EQ(again.claims[0].key, work.claims[0].key);
  EXPECT_EQ(b.wakes, 0);
  ASSERT_TRUE(b.book.answer_claims({{true, 0}, {true, 0}}));
  EXPECT_EQ(b.wakes, 1);
  EXPECT_EQ(ids(b.book.take_settled(b.clock.monotonic_now()).to_run),
            (std::vector<uint64_t>{1, 2}));
  // A mismatched answer is refused whole.
  b.want("x", 12);
  (void)b.take();
  EXPECT_FALSE(b.book.answer_claims({}));
}

// A run that gets no answer within its patience is given up as unclaimed
// and counted; an answer that comes later finds nobody, and a lease won
// with it goes back to the store.
TEST(ClaimBook, UnansweredRunsAreGivenUpAndLateLeasesGoBack) {
  Book b;
  b.park(1, "k", 20);
  ClaimWork work = b.take();
  ASSERT_EQ(work.claims.size(), 1u);
  EXPECT_EQ(b.book.earliest_give_up(), *checked_add(b.clock.monotonic_now(), kPatience));
  b.clock.advance(kPatience);
  SettledRuns settled = b.book.take_settled(b.clock.monotonic_now());
  ASSERT_EQ(settled.skipped.size(), 1u);
  EXPECT_EQ(settled.skipped[0].second, SkipReason::kUnclaimed);
  EXPECT_EQ(b.book.unclaimed_total(), 1u);
  ASSERT_TRUE(b.book.answer_claims({{true, 4}}));
  // The entry lingers for its run no more; once it expires the lease goes.
  b.clock.advance(kLinger);
  b.clock.advance(kPatience);
  (void)b.book.take_settled(b.clock.monotonic_now());
  ClaimWork released = b.take();
  ASSERT_EQ(released.releases.size(), 1u);
  EXPECT_EQ(released.releases[0].slot, 4u);
}

// Claims won ahead for ticks nobody ran (the loop coalesced the tick, or
// the job went away) give their leases back; so does closing the book, which
// also ends every parked run as unclaimed. After the close the coordinator
// gets the releases once and then the end.
TEST(ClaimBook, UnusedLeasesGoBackAndClosingEndsEverything) {
  Book b;
  b.want("coalesced", 30);
  b.want("held", 31);
  b.want("expired", 32);
  ASSERT_EQ(b.take().claims.size(), 3u);
  ASSERT_TRUE(b.book.answer_claims({{true, 0}, {true, 1}, {true, 2}}));
  b.book.forget("coalesced", 30);
  EXPECT_EQ(b.take().releases.size(), 1u);
  b.park(9, "other", 40);  // still waiting when the loop stops
  SettledRuns left = b.book.close();
  ASSERT_EQ(left.skipped.size(), 1u);
  EXPECT_EQ(left.skipped[0].second, SkipReason::kUnclaimed);
  b.book.release(RunningLease{"ran", 5});  // a worker ending after the close
  std::optional<ClaimWork> last = b.book.take_work(b.clock.monotonic_now(), b.clock);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->releases.size(), 3u);
  EXPECT_TRUE(last->claims.empty());
  EXPECT_FALSE(b.book.take_work(b.clock.monotonic_now(), b.clock).has_value());
  // Parked after the close: never run.
  b.park(10, "late", 41);
  SettledRuns after = b.book.take_settled(b.clock.monotonic_now());
  ASSERT_EQ(after.skipped.size(), 1u);
  EXPECT_EQ(after.skipped[0].first, 10u);
}

// A run asked for by run_job() has no tick: it needs only a lease.
TEST(ClaimBook, ARunWithoutATickTakesALeaseOnly) {
  Book b;
  b.park(3, "k", std::nullopt, 2);
  ClaimWork work = b.take();
  EXPECT_TRUE(work.claims.empty());
  ASSERT_EQ(work.leases.size(), 1u);
  EXPECT_EQ(work.leases[0].limit, 2u);
  b.book.leases_failed();
  ASSERT_EQ(b.take().leases.size(), 1u);
  ASSERT_TRUE(b.book.answer_leases({1u}));
  SettledRuns settled = b.book.take_settled(b.clock.monotonic_now());
  ASSERT_EQ(settled.to_run.size(), 1u);
  EXPECT_EQ(settled.to_run[0].lease->slot, 1u);
}

// The coordinator's wait ends as soon as there is work, from another thread.
TEST(ClaimBook, TakeWorkWakesForWork) {
  ManualClock clock;
  ClaimBook book;
  book.open([] {});
  std::optional<ClaimWork> work;
  // A real clock for the wait: the manual one never moves on its own.
  std::thread coordinator([&] {
    work = book.take_work(*checked_add(system_clock().monotonic_now(), Duration::seconds(30)),
                          system_clock());
  });
  book.release(RunningLease{"k", 0});
  coordinator.join();
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->releases.size(), 1u);
}

}  // namespace
}  // namespace brisklet
