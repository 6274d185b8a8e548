/*
 * Tests the job helpers: format_duration, describe for both schedule kinds, new_job_id, make_job
 * and SeededHash. new_job_id turns bytes from a RandomSource into a version 4 UUID, so injected
 * sources make the output fixed and show how a source failure surfaces. make_job draws its id the
 * same way and passes on the same error. Other tests pin the choice of duration unit, the defaults
 * of a new Job and the effect of the hash seed.
 */
#include "registry/job.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "registry/seeded_hash.h"

namespace brisklet {
namespace {

struct DurationCase {
  Duration duration;
  const char* text;
};

TEST(FormatDuration, PicksTheLargestUnitAndTrimsTrailingZeros) {
  // Whole seconds keep the seconds unit. Below one second the unit is ms from 1'000'000 ns, µs
  // from 1'000 ns, and ns otherwise, with trailing zeros trimmed from the fraction: 12'345'678 ns
  // becomes 12.345678ms.
  const DurationCase cases[] = {
      {{2, 0}, "2s"},
      {{1, 500'000'000}, "1.5s"},
      {{10, 100'000'000}, "10.1s"},
      {{1, 1}, "1.000000001s"},
      {{60, 0}, "60s"},  // no minutes unit
      {{UINT64_MAX, 999'999'999}, "18446744073709551615.999999999s"},
      {{0, 250'000'000}, "250ms"},
      {{0, 1'000'000}, "1ms"},
      {{0, 1'000'001}, "1.000001ms"},
      {{0, 12'345'678}, "12.345678ms"},
      {{0, 999'999'999}, "999.999999ms"},
      {{0, 1'000}, "1\u00b5s"},
      {{0, 1'500}, "1.5\u00b5s"},
      {{0, 999'999}, "999.999\u00b5s"},
      {{0, 999}, "999ns"},
      {{0, 1}, "1ns"},
      {{0, 0}, "0ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(c.duration), c.text)
        << c.duration.secs << "s + " << c.duration.nanos << "ns";
  }
}

TEST(FormatDuration, MicroSignIsTheUtf8MicroSign) {
  // The exact bytes are checked, so a micro sign in any other encoding fails even if it looks the
  // same.
  EXPECT_EQ(format_duration({0, 7'000}), "7\xc2\xb5s");
}

TEST(Describe, WritesBothScheduleKinds) {
  EXPECT_EQ(describe(Schedule{Interval{300}}), "every 300s");
  CronSchedule cron;
  // The double space is kept, because describe puts 'cron ' in front of the expression exactly as
  // written.
  cron.expression = "0 9  * * 1-5";
  EXPECT_EQ(describe(Schedule{cron}), "cron 0 9  * * 1-5");
}

// A source that writes bytes first, first+1, ... so byte order is visible.
template <unsigned char kFirst, unsigned char kStep>
int pattern_source(void* out, size_t len) {
  // Byte i is kFirst + kStep * i, wrapped modulo 256, and returning 0 reports that the fill
  // succeeded.
  auto* p = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < len; ++i)
    p[i] = static_cast<unsigned char>(kFirst + kStep * i);
  return 0;
}

TEST(JobId, SetsVersionAndVariantBitsOverTheRandomBytes) {
  struct Case {
    RandomSource source;
    const char* id;
  };
  // Source bytes appear in order as hex, except byte 6 gets high nibble 4 and byte 8 gets top bits
  // 10. With step 1, 0x06 becomes 0x46 and 0x08 becomes 0x88. With all bytes 0xff, they become
  // 0x4f and 0xbf.
  const Case cases[] = {
      {&pattern_source<0x00, 0>, "00000000-0000-4000-8000-000000000000"},
      {&pattern_source<0xff, 0>, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {&pattern_source<0x00, 1>, "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {&pattern_source<0xa0, 1>, "a0a1a2a3-a4a5-46a7-a8a9-aaabacadaeaf"},
  };
  for (const auto& c : cases) {
    Result<std::string> id = new_job_id(c.source);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id.value(), c.id);
  }
}

TEST(JobId, OsIdsAreCanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    Result<std::string> made = new_job_id();
    ASSERT_TRUE(made.ok()) << made.error().message;
    const std::string& id = made.value();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t at = 0; at < id.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(id[at], '-') << id;
      } else {
        // strchr also matches the terminating NUL, so a NUL byte in the id has to be excluded
        // separately.
        ASSERT_TRUE(std::strchr("0123456789abcdef", id[at]) != nullptr &&
                    id[at] != '\0')
            << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // Offset 19 is the high nibble of byte 8, whose top two bits are 10, so only 8, 9, a or b can
    // appear there.
    EXPECT_TRUE(std::strchr("89ab", id[19]) != nullptr) << id;
    seen.insert(id);
  }
  // All 2000 ids went into a set, so a set of size 2000 means no id repeated.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
}

int failing_source(void*, size_t) { return ENOSYS; }

TEST(JobId, SourceFailureIsAnInternalErrorWithTheOsText) {
  Result<std::string> id = new_job_id(&failing_source);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind, ErrorKind::kInternal);
  EXPECT_EQ(id.error().message,
            "could not retrieve random bytes for uuid: Function not implemented");

  // make_job uses the same failing source and returns the same message that new_job_id gave.
  Result<Job> job = make_job("f", Interval{1}, JobOptions{}, &failing_source);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().message, id.error().message);
}

TEST(MakeJob, CopiesOptionsAndStartsEverythingElseEmpty) {
  JobOptions options;
  options.max_retries = 3;
  options.retry_backoff = {2, 250'000'000};
  options.timeout = Duration{1, 500'000'000};
  options.max_instances = 4;
  Result<Job> made = make_job("tick", Interval{10}, options);
  ASSERT_TRUE(made.ok());
  const Job& job = made.value();
  EXPECT_EQ(job.id.size(), 36u);
  EXPECT_EQ(job.name, "tick");
  EXPECT_EQ(std::get<Interval>(job.schedule).period_secs, 10u);
  EXPECT_EQ(job.max_retries, 3u);
  EXPECT_EQ(job.retry_backoff, (Duration{2, 250'000'000}));
  EXPECT_EQ(job.timeout, (Duration{1, 500'000'000}));
  EXPECT_EQ(job.max_instances, 4u);
  EXPECT_EQ(job.run_count + job.error_count + job.coalesced_count + job.timeout_count,
            0u);
  EXPECT_EQ(job.running, 0u);
  EXPECT_FALSE(job.last_run_at || job.next_run_at || job.last_error);
}

TEST(MakeJob, ZeroMaxInstancesIsStoredAsOne) {
  JobOptions options;
  options.max_instances = 0;
  Result<Job> made = make_job("f", Interval{1}, options);
  ASSERT_TRUE(made.ok());
  // A requested zero is stored as one.
  EXPECT_EQ(made.value().max_instances, 1u);
}

// Reference outputs of SipHash-2-4 (key 00..0f, message 00..len-1), the
// same code path as the 1-3 variant the tables use.
TEST(SeededHash, SipHashMatchesReferenceVectors) {
  // k0 and k1 are the bytes 00..07 and 08..0f read little-endian.
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string message;
  for (int i = 0; i < 16; ++i) message += static_cast<char>(i);
  EXPECT_EQ((siphash<2, 4>(k0, k1, std::string_view(message).substr(0, 0))),
            0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((siphash<2, 4>(k0, k1, std::string_view(message).substr(0, 8))),
            0x93f5f5799a932462ULL);
  EXPECT_EQ((siphash<2, 4>(k0, k1, std::string_view(message).substr(0, 15))),
            0xa129ca6149be45e5ULL);
}

TEST(SeededHash, TheSeedChangesTheHash) {
  const std::string id = "2f1c8e4a-9b7d-4e3f-a1c2-5d6e7f8a9b0c";
  EXPECT_NE(SeededHash(1, 2)(id), SeededHash(1, 3)(id));
  EXPECT_EQ(SeededHash(1, 2)(id), SeededHash(1, 2)(std::string_view(id)));
  // Two OS-seeded tables disagree (a collision here is a 2^-64 event).
  EXPECT_NE(SeededHash()(id), SeededHash()(id));
}

}  // namespace
}  // namespace brisklet
