// The fast next-run search against the minute-by-minute walk, over random
// expressions, several zones and starts around every daylight-saving change.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cron/minute_walk.h"
#include "cron/next_run.h"
#include "cron/zone_env.h"

namespace brisklet {
namespace {

using test_support::sanitized;
using test_support::utc;
using test_support::Walk;
using test_support::walk_cron;
using test_support::walk_next_cron_instant;

constexpr uint64_t kSeed = 20240331;
constexpr int64_t kShortWalk = 14 * 1440;

// Random cron texts, biased so that most match within days (the walk is the
// slow part): stars are common and hours and minutes favour the times at
// which clocks change. A few never match or match about once a year.
class ExpressionMaker {
 public:
  explicit ExpressionMaker(uint64_t seed) : rng_(seed) {}

  std::string make() {
    if (below(400) == 0) {
      static const char* const kRare[] = {"0 0 31 2 *",  "* * 30 2 *",   "0 0 29 2 *",
                                          "30 2 29 2 1", "15 3 31 12 *", "0 0 1 1 *"};
      return kRare[below(std::size(kRare))];
    }
    return field(0, 59, 25, {0, 1, 15, 29, 30, 31, 44, 45, 46, 59}) + " " +
           field(0, 23, 30, {0, 1, 2, 3, 4, 22, 23}) + " " +
           field(1, 31, 70, {1, 28, 29, 30, 31}) + " " +
           field(1, 12, 90, {2, 3, 4, 9, 10, 11}) + " " + field(0, 7, 65, {0, 6, 7});
  }

 private:
  uint32_t below(uint64_t n) { return static_cast<uint32_t>(rng_() % n); }
  uint32_t between(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }

  std::string number(uint32_t v) {
    const uint32_t style = below(40);
    std::string text = style == 0 ? "+" : style == 1 ? "0" : "";
    text += std::to_string(v);
    return text;
  }

  std::string field(uint32_t lo, uint32_t hi, uint32_t star_percent,
                    const std::vector<uint32_t>& favourites) {
    if (below(100) < star_percent) return "*";
    std::string text;
    const uint32_t items = below(4) == 0 ? between(2, 3) : 1;
    for (uint32_t i = 0; i < items; ++i) {
      if (i > 0) text += ",";
      const uint32_t kind = below(10);
      const uint32_t a =
          below(2) == 0 ? favourites[below(favourites.size())] : between(lo, hi);
      const uint32_t b = between(a, hi);
      const uint32_t step = between(1, (hi - lo) / 2 + 1);
      if (kind < 5) {
        text += number(a);
      } else if (kind < 7) {
        text += number(a) + "-" + number(b);
      } else if (kind < 9) {
        text += "*/" + number(step);
      } else {
        text += number(a) + "-" + number(b) + "/" + number(step);
      }
    }
    return text;
  }

  std::mt19937_64 rng_;
};

struct Start {
  WallTime now;
  const char* why;
};

// Starts in the minutes and hours around every change of offset in
// [from, to), plus random instants between 2020 and 2100.
std::vector<Start> starts_for(const TimeZone& zone, std::mt19937_64& rng,
                              size_t random_count) {
  static const int64_t kAround[] = {-7200, -3660, -3600, -3599, -1860, -1800,
                                    -1799, -61,   -60,   -59,   -31,   -1,
                                    0,     1,     30,    59,    60,    61,
                                    1799,  1800,  3600,  3601,  5400,  86400 - 60};
  std::vector<Start> out;
  for (const auto& [from, to] : {std::pair{utc(2024, 1, 1), utc(2027, 1, 1)},
                                 std::pair{utc(2050, 1, 1), utc(2051, 1, 1)}}) {
    for (int64_t t = from; (t = zone.period_at(t).end) < to;) {
      if (zone.offset_at(t - 1) == zone.offset_at(t)) continue;
      for (const int64_t d : kAround) {
        out.push_back({{t + d, 0}, "around a change"});
      }
      out.push_back({{t - 1, 999'999'999}, "just before a change"});
      out.push_back({{t - 30, 500'000'000}, "half a minute before a change"});
    }
  }
  for (size_t i = 0; i < random_count; ++i) {
    const int64_t t =
        utc(2020, 1, 1) + static_cast<int64_t>(rng() % (80ull * 365 * 86400));
    out.push_back({{t, static_cast<uint32_t>(rng() % kNanosPerSecond)}, "random"});
  }
  return out;
}

TEST(CronSearchAgainstWalk, RandomExpressionsAroundEveryChange) {
  const char* const zones[] = {"America/New_York",
                               "Europe/Berlin",
                               "Australia/Lord_Howe",
                               "Pacific/Chatham",
                               "America/Santiago",
                               "Asia/Kathmandu",
                               "UTC"};
  const bool small = sanitized();
  const size_t per_start = small ? 1 : 2;
  const size_t stride = small ? 3 : 1;  // under sanitizers, every third start only
  ExpressionMaker maker(kSeed);
  std::mt19937_64 rng(kSeed);
  int compared = 0, exact = 0, bounded = 0, found = 0, fallbacks = 0, failures = 0;
  for (const char* name : zones) {
    const TimeZone zone = TimeZone::from_tz_setting(name);
    const std::vector<Start> starts = starts_for(zone, rng, small ? 20 : 120);
    for (size_t s = 0; s < starts.size(); s += stride) {
      for (size_t e = 0; e < per_start; ++e) {
        const std::string text = maker.make();
        const CronSchedule schedule = parse_cron(text).value();
        const WallTime now = starts[s].now;
        // Most walks stop after two weeks of candidates: when nothing matched
        // by then, the fast search must not have found anything that early.
        // Every 40th case is walked to the end, however far that is.
        const bool full = ++compared % 40 == 0;
        const Walk walk =
            walk_cron(schedule, zone, now, full ? kCronSearchLimit : kShortWalk);
        const std::optional<int64_t> got = next_cron_instant(schedule, zone, now);
        bool agrees = true;
        if (walk.complete) {
          ++exact;
          walk.tick ? ++found : ++fallbacks;
          agrees = got == walk.tick;
        } else {
          ++bounded;
          agrees = !got || *got > walk.last_examined;
        }
        if (!agrees && ++failures <= 10) {
          ADD_FAILURE() << name << " '" << text << "' now " << now.secs << "."
                        << now.nanos << " (" << starts[s].why << "): fast "
                        << testing::PrintToString(got) << ", walk "
                        << testing::PrintToString(walk.tick)
                        << (walk.complete ? "" : " (none up to ") << walk.last_examined
                        << " [seed " << kSeed << "]";
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
  // The generator must reach both outcomes for the comparison to mean much.
  EXPECT_GT(found, 1000 / static_cast<int>(stride));
  std::printf(
      "compared %d searches: %d walked to the end (%d found, %d fell back), %d "
      "checked over two weeks\n",
      compared, exact, found, fallbacks, bounded);
}

TEST(CronSearchAgainstWalk, OffsetsWithSecondsInOlderRules) {
  // Before 1937 Amsterdam was 19 min 32 s ahead of UTC, before 1972 Monrovia
  // 44 min 30 s behind: candidates then fall mid-minute on the local clock,
  // and the changes to and from such offsets leave gaps and repeats that do
  // not start on a whole minute.
  const bool small = sanitized();
  ExpressionMaker maker(kSeed + 1);
  int failures = 0, compared = 0;
  for (const char* name : {"Europe/Amsterdam", "Africa/Monrovia"}) {
    const TimeZone zone = TimeZone::from_tz_setting(name);
    std::vector<int64_t> changes;
    for (int64_t t = utc(1900, 1, 1); (t = zone.period_at(t).end) < utc(1975, 1, 1);) {
      if (zone.offset_at(t - 1) != zone.offset_at(t)) changes.push_back(t);
    }
    ASSERT_GE(changes.size(), 2u) << name;
    for (size_t c = 0; c < changes.size(); c += small ? 4 : 1) {
      for (const int64_t d : {-3600, -1200, -61, -31, -1, 0, 1, 29, 59, 60, 1200}) {
        const WallTime now{changes[c] + d, 0};
        const std::string text = maker.make();
        const CronSchedule schedule = parse_cron(text).value();
        const Walk walk = walk_cron(schedule, zone, now, kShortWalk);
        const std::optional<int64_t> got = next_cron_instant(schedule, zone, now);
        ++compared;
        const bool agrees =
            walk.complete ? got == walk.tick : !got || *got > walk.last_examined;
        if (!agrees && ++failures <= 10) {
          ADD_FAILURE() << name << " '" << text << "' now " << now.secs << ": fast "
                        << testing::PrintToString(got) << ", walk "
                        << testing::PrintToString(walk.tick);
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(compared, 50);
}

TEST(CronSearchAgainstWalk, TwentyNinthOfFebruaryNearTheLimit) {
  // Around 2100, the next 29 February lies 2104-02-29, right at the end of
  // the 1464 days searched; the start decides between a tick and the fallback.
  if (sanitized()) GTEST_SKIP() << "each walk here costs two million candidates";
  const CronSchedule schedule = parse_cron("59 23 29 2 *").value();
  for (const char* name : {"America/New_York", "Australia/Lord_Howe"}) {
    const TimeZone zone = TimeZone::from_tz_setting(name);
    // Starts at local 2100-02-25 23:59 (last candidate 2104-02-29 23:58) and
    // at 2100-02-26 00:00 (last candidate 2104-02-29 23:59).
    const int64_t midnight = zone.instants_of(utc(2100, 2, 26)).front();
    std::vector<std::optional<int64_t>> got;
    for (const int64_t now : {midnight - 120, midnight - 60}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(now));
      got.push_back(next_cron_instant(schedule, zone, {now, 0}));
      EXPECT_EQ(got.back(), walk_next_cron_instant(schedule, zone, {now, 0}));
    }
    EXPECT_EQ(got[0], std::nullopt) << name;
    EXPECT_EQ(got[1], zone.instants_of(utc(2104, 2, 29, 23, 59)).front()) << name;
  }
}

}  // namespace
}  // namespace brisklet
