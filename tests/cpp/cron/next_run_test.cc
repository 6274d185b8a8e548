/*
 * Checks the cron next-run search against fixed instants across time zones and daylight-saving
 * changes, and against the minute-by-minute walk from test_support. next_cron_instant gives the
 * next matching Unix second, or nullopt. next_cron_tick adds next_run_at as decimal text and a
 * monotonic next_due, which is the caller's monotonic instant plus the exact wall-clock lead, or
 * 365 days ahead when nothing matches. Zones are built once per name and cached. The last two
 * tests switch the process zone with ScopedTz and read local_time_zone().
 */
#include "cron/next_run.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cron/minute_walk.h"
#include "cron/zone_env.h"

namespace brisklet {
namespace {

using test_support::ScopedTz;
using test_support::utc;
using test_support::walk_next_cron_instant;

// Monotonic now for next_cron_tick; its 500 ns make any dropped nanosecond part show in next_due.
constexpr Instant kMono{1000, 500};

// Only used with expressions that parse, so the Result is unwrapped directly.
CronSchedule cron(const std::string& text) { return parse_cron(text).value(); }

// next_run_at as the registry shows it.
std::optional<std::string> as_text(std::optional<int64_t> unix_seconds) {
  if (!unix_seconds) return std::nullopt;
  return std::to_string(*unix_seconds);
}

// Builds each named zone once with from_tz_setting and keeps it in a vector that is searched
// linearly by name.
const TimeZone& zone(const std::string& name) {
  // Leaked: shared by every test below.
  static auto* const zones = new std::vector<std::pair<std::string, TimeZone>>();
  for (const auto& [n, z] : *zones) {
    if (n == name) return z;
  }
  zones->emplace_back(name, TimeZone::from_tz_setting(name.c_str()));
  return zones->back().second;
}

// The search starts at now + 60 s cut down to the whole minute, so a tick under a minute away is
// still taken. At 10:59:59.9 local the start is 11:00, 0.1 s ahead. At 11:00:00 sharp it is 11:01,
// so the next hourly tick is 12:00, 3600 s on. From 09:17:45Z to 10:00Z the lead is 2535 s.
TEST(CronSearch, StartsAtTheFirstWholeMinuteAfterNowPlusSixtySeconds) {
  struct Case {
    const char* what;
    const char* expression;
    WallTime now;
    int64_t tick;
    Duration ahead;
  };
  // Berlin in January is UTC+1; 2024-01-15 is a Monday.
  const Case cases[] = {
      {"10:17:45",
       "0 * * * *",
       {utc(2024, 1, 15, 9, 17, 45), 0},
       utc(2024, 1, 15, 10),
       {2535, 0}},
      {"10:59:30",
       "0 * * * *",
       {utc(2024, 1, 15, 9, 59, 30), 0},
       utc(2024, 1, 15, 10),
       {30, 0}},
      {"10:59:59.9",
       "0 * * * *",
       {utc(2024, 1, 15, 9, 59, 59), 900'000'000},
       utc(2024, 1, 15, 10),
       {0, 100'000'000}},
      {"11:00:00 sharp",
       "0 * * * *",
       {utc(2024, 1, 15, 10), 0},
       utc(2024, 1, 15, 11),
       {3600, 0}},
      {"11:00:00.2",
       "0 * * * *",
       {utc(2024, 1, 15, 10, 0, 0), 200'000'000},
       utc(2024, 1, 15, 11),
       {3599, 800'000'000}},
      {"Monday 09:00:00.4",
       "0 9 * * 1-5",
       {utc(2024, 1, 15, 8, 0, 0), 400'000'000},
       utc(2024, 1, 16, 8),
       {86399, 600'000'000}},
      {"Friday 17:00",
       "0 9 * * 1-5",
       {utc(2024, 1, 19, 16), 0},
       utc(2024, 1, 22, 8),
       {3 * 86400 - 8 * 3600, 0}},
      {"every minute at 10:17:45",
       "* * * * *",
       {utc(2024, 1, 15, 9, 17, 45), 0},
       utc(2024, 1, 15, 9, 18),
       {15, 0}},
      {"every minute at 10:17:00",
       "* * * * *",
       {utc(2024, 1, 15, 9, 17), 0},
       utc(2024, 1, 15, 9, 18),
       {60, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<NextTick> tick =
        next_cron_tick(cron(c.expression), zone("Europe/Berlin"), c.now, kMono);
    ASSERT_TRUE(tick.ok());
    EXPECT_EQ(tick.value().next_run_at, as_text(c.tick));
    // next_due is kMono plus the exact lead, nanoseconds included: 3599.8 s from 11:00:00.2 to
    // 12:00.
    EXPECT_EQ(tick.value().next_due, checked_add(kMono, c.ahead));
  }
}

// Ticks are Unix instants. A local time skipped by a forward change is not moved to the gap's end
// but waits for the next day that has it. A local time repeated by a backward change fires on both
// passes. Half-hour and 45-minute offsets follow the same rule: in Kathmandu, UTC+5:45, local
// midnight is 18:15Z.
TEST(CronSearch, DaylightSavingChanges) {
  struct Case {
    const char* what;
    const char* zone;
    const char* expression;
    WallTime now;
    int64_t tick;
  };
  const Case cases[] = {
      // Berlin, 2024-03-31 01:00Z: 02:00 CET becomes 03:00 CEST.
      {"skipped 02:30 moves to the next day",
       "Europe/Berlin",
       "30 2 * * *",
       {utc(2024, 3, 30, 12), 0},
       utc(2024, 4, 1, 0, 30)},
      {"last minute before the gap",
       "Europe/Berlin",
       "59 1 * * *",
       {utc(2024, 3, 31, 0, 58, 30), 0},
       utc(2024, 3, 31, 0, 59)},
      {"every minute jumps the gap",
       "Europe/Berlin",
       "* * * * *",
       {utc(2024, 3, 31, 0, 59, 30), 0},
       utc(2024, 3, 31, 1)},
      {"03:00 exists",
       "Europe/Berlin",
       "0 3 * * *",
       {utc(2024, 3, 31, 0, 30), 0},
       utc(2024, 3, 31, 1)},
      // Berlin, 2024-10-27 01:00Z: 03:00 CEST becomes 02:00 CET.
      {"repeated 02:30, first pass",
       "Europe/Berlin",
       "30 2 * * *",
       {utc(2024, 10, 26, 22), 0},
       utc(2024, 10, 27, 0, 30)},
      {"repeated 02:30, second pass",
       "Europe/Berlin",
       "30 2 * * *",
       {utc(2024, 10, 27, 0, 30), 500'000'000},
       utc(2024, 10, 27, 1, 30)},
      {"after both passes",
       "Europe/Berlin",
       "30 2 * * *",
       {utc(2024, 10, 27, 1, 30, 30), 0},
       utc(2024, 10, 28, 1, 30)},
      {"every minute across the change",
       "Europe/Berlin",
       "* * * * *",
       {utc(2024, 10, 27, 0, 59, 30), 0},
       utc(2024, 10, 27, 1)},
      {"start minute repeated, now in first pass",
       "Europe/Berlin",
       "* * * * *",
       {utc(2024, 10, 27, 0, 10, 20), 0},
       utc(2024, 10, 27, 0, 11)},
      {"start minute repeated, now in second pass",
       "Europe/Berlin",
       "* * * * *",
       {utc(2024, 10, 27, 1, 10, 20), 0},
       utc(2024, 10, 27, 1, 11)},
      {"03:00 after the repeat",
       "Europe/Berlin",
       "0 3 * * *",
       {utc(2024, 10, 27, 0, 30), 0},
       utc(2024, 10, 27, 2)},
      // New York: 2024-03-10 07:00Z forward, 2024-11-03 06:00Z back.
      {"New York skipped 02:30",
       "America/New_York",
       "30 2 * * *",
       {utc(2024, 3, 10, 6), 0},
       utc(2024, 3, 11, 6, 30)},
      {"New York 01:30 EDT",
       "America/New_York",
       "30 1 * * *",
       {utc(2024, 11, 3, 4), 0},
       utc(2024, 11, 3, 5, 30)},
      {"New York 01:30 EST",
       "America/New_York",
       "30 1 * * *",
       {utc(2024, 11, 3, 5, 31), 0},
       utc(2024, 11, 3, 6, 30)},
      // Lord Howe moves by 30 minutes: 2024-04-06 15:00Z back from 02:00
      // (+11) to 01:30 (+10:30); 2024-10-05 15:30Z forward from 02:00 to 02:30.
      {"Lord Howe 01:45, first pass",
       "Australia/Lord_Howe",
       "45 1 * * *",
       {utc(2024, 4, 6, 14), 0},
       utc(2024, 4, 6, 14, 45)},
      {"Lord Howe 01:45, second pass",
       "Australia/Lord_Howe",
       "45 1 * * *",
       {utc(2024, 4, 6, 14, 45, 30), 0},
       utc(2024, 4, 6, 15, 15)},
      {"Lord Howe 01:45, next day",
       "Australia/Lord_Howe",
       "45 1 * * *",
       {utc(2024, 4, 6, 15, 15, 30), 0},
       utc(2024, 4, 7, 15, 15)},
      {"Lord Howe 01:15 is not repeated",
       "Australia/Lord_Howe",
       "15 1 * * *",
       {utc(2024, 4, 6, 14, 30), 0},
       utc(2024, 4, 7, 14, 45)},
      {"Lord Howe skipped 02:15",
       "Australia/Lord_Howe",
       "15 2 * * *",
       {utc(2024, 10, 5, 12), 0},
       utc(2024, 10, 6, 15, 15)},
      {"Lord Howe 02:45 after the gap",
       "Australia/Lord_Howe",
       "45 2 * * *",
       {utc(2024, 10, 5, 12), 0},
       utc(2024, 10, 5, 15, 45)},
      // Santiago changes at midnight: 2024-09-08 04:00Z 00:00 becomes 01:00;
      // 2024-04-07 03:00Z 00:00 becomes 23:00 of the day before.
      {"Santiago skipped 00:30",
       "America/Santiago",
       "30 0 * * *",
       {utc(2024, 9, 7, 16), 0},
       utc(2024, 9, 9, 3, 30)},
      {"Santiago skipped midnight",
       "America/Santiago",
       "0 0 * * *",
       {utc(2024, 9, 7, 16), 0},
       utc(2024, 9, 9, 3)},
      {"Santiago 23:30, first pass",
       "America/Santiago",
       "30 23 * * *",
       {utc(2024, 4, 6, 15), 0},
       utc(2024, 4, 7, 2, 30)},
      {"Santiago 23:30, second pass",
       "America/Santiago",
       "30 23 * * *",
       {utc(2024, 4, 7, 2, 31), 0},
       utc(2024, 4, 7, 3, 30)},
      {"Santiago midnight of 7 April comes an hour late",
       "America/Santiago",
       "0 0 7 4 *",
       {utc(2024, 4, 6, 15), 0},
       utc(2024, 4, 7, 4)},
      // Chatham, 2024-09-28 14:00Z: 02:45 (+12:45) becomes 03:45 (+13:45).
      {"Chatham skipped 03:00",
       "Pacific/Chatham",
       "0 3 * * *",
       {utc(2024, 9, 28, 12), 0},
       utc(2024, 9, 29, 13, 15)},
      {"Kathmandu midnight",
       "Asia/Kathmandu",
       "0 0 * * *",
       {utc(2024, 6, 1), 0},
       utc(2024, 6, 1, 18, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CronSchedule schedule = cron(c.expression);
    // The fast search and the reference walk must name the same instant for every case.
    EXPECT_EQ(next_cron_instant(schedule, zone(c.zone), c.now), c.tick);
    EXPECT_EQ(walk_next_cron_instant(schedule, zone(c.zone), c.now), c.tick);
  }
}

// Past the fixed number of minutes the search covers, next_run_at stays empty. From March 2097 the
// next 29 February is in 2104, beyond that reach, while from June 2095 the 2096 leap day is found:
// its Berlin midnight is 23:00Z on the 28th.
TEST(CronSearch, NoTickWithinTheLimitFallsBackToAYearLater) {
  struct Case {
    const char* what;
    const char* zone;
    const char* expression;
    WallTime now;
    std::optional<int64_t> tick;
  };
  const Case cases[] = {
      {"31 February",
       "Europe/Berlin",
       "0 0 31 2 *",
       {utc(2024, 1, 1), 0},
       std::nullopt},
      {"30 February any weekday",
       "America/New_York",
       "* * 30 2 *",
       {utc(2024, 1, 1), 0},
       std::nullopt},
      {"29 February from 2097: 2100 is no leap year",
       "Europe/Berlin",
       "0 0 29 2 *",
       {utc(2097, 3, 1), 0},
       std::nullopt},
      {"29 February from 2095",
       "Europe/Berlin",
       "0 0 29 2 *",
       {utc(2095, 6, 1), 0},
       utc(2096, 2, 28, 23)},
      // The last candidate is start + 60 * (2,108,160 - 1): from 2100-02-26
      // 00:00 that is 2104-02-29 23:59.
      {"match on the last candidate",
       "UTC",
       "59 23 29 2 *",
       {utc(2100, 2, 25, 23, 59), 0},
       utc(2104, 2, 29, 23, 59)},
      {"match one past the last candidate",
       "UTC",
       "59 23 29 2 *",
       {utc(2100, 2, 25, 23, 58), 0},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CronSchedule schedule = cron(c.expression);
    const Result<NextTick> tick = next_cron_tick(schedule, zone(c.zone), c.now, kMono);
    ASSERT_TRUE(tick.ok());
    EXPECT_EQ(tick.value().next_run_at, as_text(c.tick));
    if (!c.tick) {
      // 31,536,000 s is 365 days, added to kMono's 1000 s with its 500 ns kept.
      EXPECT_EQ(tick.value().next_due, (Instant{1000 + 31'536'000, 500}));
    }
    // The walk costs about 0.2 s per fallback; spared under sanitizers.
    if (!test_support::sanitized()) {
      EXPECT_EQ(walk_next_cron_instant(schedule, zone(c.zone), c.now), c.tick);
    }
  }
}

// A now outside the searchable span gives nullopt, including both int64 extremes.
// kLatestSearchInstant - 59 is refused because now + 60 must itself stay within the span, and
// kEarliestSearchInstant - 1 lies before it.
TEST(CronSearch, InstantsOutsideTheCalendarRangeFallBack) {
  const CronSchedule every_minute = cron("* * * * *");
  const TimeZone& utc_zone = zone("UTC");
  const TimeZone& kathmandu = zone("Asia/Kathmandu");
  for (const WallTime now : {WallTime{INT64_MAX, 999'999'999}, WallTime{INT64_MIN, 0},
                             WallTime{kLatestSearchInstant - 59, 0},
                             WallTime{kEarliestSearchInstant - 1, 0}}) {
    EXPECT_EQ(next_cron_instant(every_minute, utc_zone, now), std::nullopt) << now.secs;
    EXPECT_EQ(next_cron_instant(every_minute, kathmandu, now), std::nullopt)
        << now.secs;
  }
  // The last minute of year 9999 is still reachable.
  EXPECT_EQ(
      next_cron_instant(every_minute, utc_zone, {utc(9999, 12, 31, 23, 58, 30), 0}),
      utc(9999, 12, 31, 23, 59));
  EXPECT_EQ(next_cron_instant(cron("0 0 * * *"), utc_zone, {utc(9999, 12, 30), 0}),
            utc(9999, 12, 31));
  // From the midnight of 9999-12-31 the next midnight would fall in year 10000, beyond the span.
  EXPECT_EQ(next_cron_instant(cron("0 0 * * *"), utc_zone, {utc(9999, 12, 31), 0}),
            std::nullopt);
  // Kathmandu's local clock already shows year 10000 at that instant, yet the tick is found, so
  // the bound holds on the instant rather than on the local date.
  EXPECT_EQ(
      next_cron_instant(every_minute, kathmandu, {utc(9999, 12, 31, 23, 58, 30), 0}),
      utc(9999, 12, 31, 23, 59));
  // The first day of year 1.
  EXPECT_EQ(
      next_cron_instant(cron("0 12 * * *"), utc_zone, {kEarliestSearchInstant, 0}),
      kEarliestSearchInstant + 12 * 3600);
}

// next_due must fit in Instant's unsigned seconds; when it does not, next_cron_tick fails with
// kInternal and kOverflowMessage.
TEST(CronSearch, MonotonicDueTimeOverflowIsAnInternalError) {
  const CronSchedule hourly = cron("0 * * * *");
  const CronSchedule never = cron("0 0 31 2 *");
  const WallTime now{utc(2024, 1, 15, 9, 17, 45), 0};
  struct Case {
    const CronSchedule* schedule;
    Instant mono;
    bool ok;
  };
  // Hourly from 09:17:45Z the lead is 2535 s, so UINT64_MAX - 2535 is the largest mono that fits.
  // The fallback adds 31,536,000 s and no nanoseconds, so 999,999,999 ns never carry into the
  // seconds.
  const Case cases[] = {
      {&hourly, {UINT64_MAX - 2535, 0}, true},
      {&hourly, {UINT64_MAX - 2534, 0}, false},
      {&never, {UINT64_MAX - 31'536'000, 999'999'999}, true},
      {&never, {UINT64_MAX - 31'535'999, 0}, false},
  };
  for (const Case& c : cases) {
    const Result<NextTick> tick = next_cron_tick(*c.schedule, zone("UTC"), now, c.mono);
    ASSERT_EQ(tick.ok(), c.ok) << c.mono.secs;
    if (!c.ok) {
      EXPECT_EQ(tick.error().kind, ErrorKind::kInternal);
      EXPECT_EQ(tick.error().message, kOverflowMessage);
    }
  }
}

// local_time_zone() follows the TZ set at the time of the call. The same daily schedule gives
// 18:15Z under Kathmandu and 04:00Z under New York, which is on UTC-4 in June.
TEST(CronSearch, LocalZoneComesFromTZ) {
  const CronSchedule daily = cron("0 0 * * *");
  const WallTime now{utc(2024, 6, 1), 0};
  {
    ScopedTz tz("Asia/Kathmandu");
    const Result<NextTick> tick = next_cron_tick(daily, local_time_zone(), now, kMono);
    ASSERT_TRUE(tick.ok());
    EXPECT_EQ(tick.value().next_run_at, std::to_string(utc(2024, 6, 1, 18, 15)));
  }
  {
    ScopedTz tz("America/New_York");
    const Result<NextTick> tick = next_cron_tick(daily, local_time_zone(), now, kMono);
    ASSERT_TRUE(tick.ok());
    EXPECT_EQ(tick.value().next_run_at, std::to_string(utc(2024, 6, 1, 4)));
  }
}

TEST(CronSearch, ConcurrentCallersGetTheSameAnswers) {
  ScopedTz tz("Europe/Berlin");
  const CronSchedule schedule = cron("*/7 1-3 * * 0,6");
  std::vector<std::optional<std::string>> want;
  // Reference answers come from one thread first: 200 wall times 1801 s apart, about 100 hours
  // from 25 October, so Berlin's 27 October change lies inside.
  for (int i = 0; i < 200; ++i) {
    want.push_back(next_cron_tick(schedule, local_time_zone(),
                                  {utc(2024, 10, 25) + i * 1801, 0}, kMono)
                       .value()
                       .next_run_at);
  }
  std::vector<std::thread> threads;
  std::vector<int> wrong(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const Result<NextTick> tick = next_cron_tick(
            schedule, local_time_zone(), {utc(2024, 10, 25) + i * 1801, 0}, kMono);
        // Each thread writes only its own slot of wrong, and the counts are read only after every
        // join. An error result and a differing answer both count.
        wrong[t] += !tick.ok() || tick.value().next_run_at != want[i];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4));
}

}  // namespace
}  // namespace brisklet
