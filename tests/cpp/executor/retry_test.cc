/*
 * Tests the arithmetic behind the wait before a job's retry. The arithmetic has five parts: a
 * factor that doubles per attempt and saturates, a delay of backoff times factor capped at 30 s, a
 * jitter fraction drawn from a seeded xorshift round, a seed drawn once per process and again in a
 * forked child, and a final wait between half the capped delay and the whole of it. It also tests
 * converting a double number of seconds into a Duration. Each test is a table of cases, named
 * through SCOPED_TRACE so a failure points at its row.
 */
#include "executor/retry.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "executor/fork.h"

namespace brisklet {
namespace {

constexpr Duration ms(uint64_t n) { return Duration::millis(n); }

// The factor is 2^(attempt - 1). Attempt 32 still fits as 2^31. Attempt 33 would need 2^32, which
// a uint32_t cannot hold, so it and every later attempt stay at UINT32_MAX.
TEST(RetryWait, FactorDoublesPerAttemptAndSaturates) {
  struct Case {
    uint32_t attempt;
    uint32_t factor;
  };
  for (Case c :
       {Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{11, 1024}, Case{32, 1u << 31},
        Case{33, UINT32_MAX}, Case{34, UINT32_MAX}, Case{UINT32_MAX, UINT32_MAX}}) {
    EXPECT_EQ(retry_factor(c.attempt), c.factor) << "attempt " << c.attempt;
  }
}

TEST(RetryWait, DelayIsExactToTheNanosecondAndCappedAtThirtySeconds) {
  struct Case {
    const char* what;
    Duration backoff;
    uint32_t attempt;
    Duration capped;
  };
  // Worked rows: 0.999999999 s times 2 is 1.999999998 s. Times 16 (attempt 5) it is 15.999999984
  // s, so the nanoseconds carry 15 whole seconds. A saturated factor on 1 ns gives 4294967295 ns,
  // which is 4 s and 294967295 ns.
  const Case cases[] = {
      {"first retry of the default", ms(500), 1, ms(500)},
      {"second retry of the default", ms(500), 2, Duration::seconds(1)},
      {"sixth retry of the default", ms(500), 6, Duration::seconds(16)},
      {"seventh retry: 32 s is over the cap", ms(500), 7, Duration::seconds(30)},
      {"nanoseconds carry into seconds", {0, 999'999'999}, 2, {1, 999'999'998}},
      {"carry of many seconds", {0, 999'999'999}, 5, {15, 999'999'984}},
      {"exactly 30 s stays", Duration::seconds(15), 2, Duration::seconds(30)},
      {"one nanosecond over the cap", {15, 1}, 2, Duration::seconds(30)},
      {"saturated factor on one nanosecond", {0, 1}, 33, {4, 294'967'295}},
      // 7 ns x (2^32 - 1) = 30.064771065 s: just over the cap.
      {"saturated factor on 7 ns", {0, 7}, 40, Duration::seconds(30)},
      {"seconds overflow 64 bits", {uint64_t{1} << 62, 0}, 3, Duration::seconds(30)},
      {"largest backoff", {UINT64_MAX, 999'999'999}, 1, Duration::seconds(30)},
      {"carried seconds overflow",
       {UINT64_MAX, 999'999'999},
       33,
       Duration::seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(capped_retry_delay(c.backoff, c.attempt), c.capped);
  }
}

TEST(RetryWait, JitterFractionFollowsTheXorshiftRound) {
  // Mantissas worked out by hand from seed ^ ((id + k) * 0x9E3779B97F4A7C15)
  // and the shifts 13, 7, 17; r = mantissa / 2^53.
  struct Case {
    const char* what;
    uint64_t seed;
    uint64_t execution_id;
    uint32_t attempt;
    uint64_t mantissa;
  };
  const Case cases[] = {
      {"zero seed, first retry of execution 0", 0, 0, 1, 7'744'336'963'927'657},
      {"a seed of many bits",
       1'700'000'000ULL ^ 123'456'789ULL,
       42,
       3,
       187'394'229'854'900},
      {"id + k wraps to zero", 0, UINT64_MAX, 1, 0},
      {"second retry", 0, 0, 2, 6'481'474'673'114'323},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double r = retry_jitter_fraction(c.seed, c.execution_id, c.attempt);
    // Comparing with exact equality checks that the fraction is the 53-bit mantissa scaled by
    // 2^-53. That scaling keeps it in [0, 1).
    EXPECT_EQ(r, std::ldexp(static_cast<double>(c.mantissa), -53));
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
  }
}

// Replicas started at the same moment, or forked from one parent, count
// their executions alike: only the seed keeps their retries apart.
TEST(RetryWait, EveryProcessDrawsItsOwnSeedOnceAndAForkedChildDrawsAgain) {
  // Repeated calls in one process must return the same seed.
  const uint64_t parent = process_retry_seed();
  EXPECT_EQ(process_retry_seed(), parent);
  // Each call forks a child that draws the seed twice and writes it back through a pipe. It writes
  // 0 if the two draws differ. The parent then reads the value and checks that the child exited
  // with status 0.
  const auto seed_in_child = [] {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      note_forked_child();  // what the fork handler does
      const uint64_t seeds[2] = {process_retry_seed(), process_retry_seed()};
      const bool stable = seeds[0] == seeds[1];
      const uint64_t out = stable ? seeds[0] : 0;
      // _exit ends the child without running the parent's exit handlers or test teardown a second
      // time.
      _exit(write(fds[1], &out, sizeof out) == sizeof out ? 0 : 1);
    }
    close(fds[1]);
    uint64_t seed = 0;
    EXPECT_EQ(read(fds[0], &seed, sizeof seed), static_cast<ssize_t>(sizeof seed));
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return seed;
  };
  const uint64_t first = seed_in_child();
  const uint64_t second = seed_in_child();
  // A nonzero seed also shows that the child's two draws matched, since a mismatch is sent as 0.
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, parent);
  EXPECT_NE(second, parent);
  EXPECT_NE(first, second);
  // Forking children leaves the parent's own seed unchanged.
  EXPECT_EQ(process_retry_seed(), parent);
}

TEST(RetryWait, WaitIsHalfPlusJitterRoundedTiesToEven) {
  struct Case {
    const char* what;
    Duration backoff;
    uint32_t attempt;
    double fraction;
    Duration wait;
  };
  // The wait is half the capped delay plus the fraction times that half. For a 2 s backoff on
  // attempt 1, half is 1 s. A fraction of 2^-10 adds 976562.5 ns, which rounds to the even 976562.
  // A fraction of 3 x 2^-10 adds 2929687.5 ns, which rounds to 2929688. Halving truncates, so a 1
  // ns backoff has a half of 0 and never waits.
  const Case cases[] = {
      {"no jitter gives half", Duration::seconds(2), 1, 0.0, Duration::seconds(1)},
      {"full jitter gives the capped delay", Duration::seconds(2), 1, 1.0,
       Duration::seconds(2)},
      {"fraction above one counts as one", Duration::seconds(2), 1, 1.5,
       Duration::seconds(2)},
      {"largest fraction below one", Duration::seconds(2), 1, 1.0 - 0x1p-53,
       Duration::seconds(2)},
      // 2^-10 s is 976562.5 ns: the tie goes to the even neighbour.
      {"tie rounds down to even", Duration::seconds(2), 1, 0x1p-10, {1, 976'562}},
      {"tie rounds up to even", Duration::seconds(2), 1, 0x3p-10, {1, 2'929'688}},
      {"odd seconds halve into nanoseconds", {3, 1}, 1, 0.0, {1, 500'000'000}},
      {"odd nanosecond truncates", {1, 3}, 1, 0.0, {0, 500'000'001}},
      {"capped attempts wait at least 15 s", Duration::seconds(100), 1, 0.0,
       Duration::seconds(15)},
      {"capped attempts wait at most 30 s", Duration::seconds(100), 9, 1.0,
       Duration::seconds(30)},
      {"zero backoff never waits", Duration{}, 5, 0.7, Duration{}},
      {"one nanosecond backoff, first retry", {0, 1}, 1, 0.999, Duration{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(retry_wait(c.backoff, c.attempt, c.fraction), c.wait);
  }
}

// With the 500 ms default, a zero fraction gives the low end and a fraction of one gives the high
// end. From attempt 7 the capped delay is 30 s, so every later attempt waits 15 to 30 s.
TEST(RetryWait, DefaultBackoffStaysWithinItsDocumentedRanges) {
  struct Case {
    uint32_t attempt;
    Duration low;
    Duration high;
  };
  for (Case c : {Case{1, ms(250), ms(500)}, Case{2, ms(500), ms(1000)},
                 Case{3, ms(1000), ms(2000)}, Case{6, ms(8000), ms(16000)},
                 Case{7, ms(15000), ms(30000)}, Case{40, ms(15000), ms(30000)}}) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(retry_wait(ms(500), c.attempt, 0.0), c.low);
    EXPECT_EQ(retry_wait(ms(500), c.attempt, 1.0), c.high);
    // Two hundred real seeds and ids fed through the jitter must all land inside the same bounds.
    for (uint64_t id = 0; id < 200; ++id) {
      double r = retry_jitter_fraction(1'700'000'000 + id, id, c.attempt);
      Duration w = retry_wait(ms(500), c.attempt, r);
      ASSERT_GE(w, c.low);
      ASSERT_LE(w, c.high);
    }
  }
}

TEST(RetryWait, SecondsConvertFromTheExactValueOfTheDouble) {
  struct Case {
    const char* what;
    double seconds;
    Duration expected;
  };
  // Zero, negative and NaN inputs give a zero Duration. Values past the largest Duration,
  // including infinity, saturate to UINT64_MAX seconds and 999999999 ns.
  const Case cases[] = {
      {"zero", 0.0, {}},
      {"negative", -1.0, {}},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), {}},
      {"half a second", 0.5, {0, 500'000'000}},
      {"one and a half", 1.5, {1, 500'000'000}},
      {"a nanosecond", 1e-9, {0, 1}},
      {"below half a nanosecond", 4e-10, {}},
      {"tie at 488281.25 ns rounds down", 0x1p-11, {0, 488'281}},
      {"tie at 4882812.5 ns stays even", 0x5p-10, {0, 4'882'812}},
      // Multiplying by 1e9 in double precision rounds these two to the
      // wrong neighbour; the exact value does not.
      {"exact value above the tie", 0x1.18738cb9253efp+0, {1, 95'513'149}},
      {"exact value below the tie", 0x1.8e6edda0da809p+2, {6, 225'516'707}},
      {"whole seconds", 15.0, {15, 0}},
      {"too large saturates", 1e30, {UINT64_MAX, 999'999'999}},
      {"infinity saturates",
       std::numeric_limits<double>::infinity(),
       {UINT64_MAX, 999'999'999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(duration_from_seconds(c.seconds), c.expected);
  }
}

}  // namespace
}  // namespace brisklet
