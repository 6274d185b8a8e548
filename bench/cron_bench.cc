// Cost of one next-run computation, for a fixed set of expressions and zones,
// next to the minute-by-minute walk as baseline. Prints figures; asserts
// nothing. Run: make bench (or build/cpp/cron_bench).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/cpp/cron/minute_walk.h"
#include "cron/next_run.h"

namespace {

using brisklet::CronSchedule;
using brisklet::TimeZone;
using brisklet::WallTime;
using Clock = std::chrono::steady_clock;

int64_t utc(int year, int month, int day, int hour = 0) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  return timegm(&tm);
}

double ns_since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

volatile int64_t sink = 0;

// Mean nanoseconds per call of the fast search from `now`.
double fast_ns(const CronSchedule& s, const TimeZone& zone, WallTime now, int calls) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    sink = sink + brisklet::next_cron_instant(s, zone, now).value_or(0);
  }
  return ns_since(start) / calls;
}

struct Case {
  const char* expression;
  const char* what;
  int64_t now;
};

}  // namespace

int main() {
  const Case cases[] = {
      {"* * * * *", "every minute", utc(2025, 1, 2, 12)},
      {"0 9 * * 1-5", "weekdays 9:00", utc(2025, 1, 3, 12)},
      {"30 2 * * *", "daily 02:30", utc(2025, 3, 29, 12)},
      {"0 0 1 1 *", "once a year", utc(2025, 1, 2, 12)},
      {"0 12 25 12 *", "once a year", utc(2024, 12, 26, 12)},
      {"15 3 * 10 0", "October Sundays", utc(2024, 11, 1)},
      {"0 0 29 2 *", "29 Feb from 2025", utc(2025, 1, 2, 12)},
      {"0 0 29 2 *", "29 Feb from 2097", utc(2097, 3, 1)},
      {"0 0 31 2 *", "never", utc(2025, 1, 2, 12)},
      {"* * 31 4,6,9,11 *", "never", utc(2025, 1, 2, 12)},
  };
  const char* const zones[] = {"Europe/Berlin", "America/New_York",
                               "Australia/Lord_Howe", "Pacific/Chatham",
                               "America/Santiago"};
  std::printf("%-20s %-18s %-17s %10s %10s %14s %9s  %s\n", "zone", "expression",
              "case", "fast ns", "max ns", "walk ns", "ratio", "result");
  double overall_worst = 0;
  for (const char* zone_name : zones) {
    const TimeZone zone = TimeZone::from_tz_setting(zone_name);
    for (const Case& c : cases) {
      const CronSchedule s = brisklet::parse_cron(c.expression).value();
      const WallTime now{c.now, 0};
      fast_ns(s, zone, now, 100);  // warm up
      const double fast = fast_ns(s, zone, now, 20000);
      // The costliest start among starts spread over four years (twice a
      // day, at varying minutes, so every daylight-saving change is crossed).
      // Per start, the fastest of 7 single calls: that drops preemptions by
      // the other processes on the machine but keeps the search's own cost.
      double worst = 0;
      for (int64_t k = 0; k < 1461 * 2; ++k) {
        const WallTime from{c.now + k * 43200 + (k * 997) % 3600, 0};
        double best = 1e18;
        for (int r = 0; r < 7; ++r) best = std::min(best, fast_ns(s, zone, from, 1));
        worst = std::max(worst, best);
      }
      overall_worst = std::max(overall_worst, worst);
      // The walk, repeated for at least 50 ms when it is quick.
      std::optional<int64_t> walked;
      int walks = 0;
      const auto walk_start = Clock::now();
      do {
        walked = brisklet::test_support::walk_next_cron_instant(s, zone, now);
        ++walks;
      } while (ns_since(walk_start) < 50e6);
      const double walk = ns_since(walk_start) / walks;
      const std::optional<int64_t> fast_result =
          brisklet::next_cron_instant(s, zone, now);
      std::printf("%-20s %-18s %-17s %10.0f %10.0f %14.0f %8.1fx  %s%s\n", zone_name,
                  c.expression, c.what, fast, worst, walk, walk / fast,
                  fast_result ? std::to_string(*fast_result).c_str() : "fallback",
                  fast_result == walked ? "" : "  MISMATCH WITH WALK");
    }
  }

  // The public entry point, which also looks up the zone TZ names.
  setenv("TZ", "Europe/Berlin", 1);
  const CronSchedule weekday = brisklet::parse_cron("0 9 * * 1-5").value();
  const int calls = 20000;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    sink = sink + brisklet::next_cron_tick(weekday, brisklet::local_time_zone(),
                                           {utc(2025, 1, 3, 12), 0}, {1000, 0})
                      .value()
                      .next_due.secs;
  }
  std::printf("next_cron_tick with TZ=Europe/Berlin, weekdays 9:00: %.0f ns per call\n",
              ns_since(start) / calls);
  std::printf("costliest fast search over all cases and starts: %.0f ns\n",
              overall_worst);
  return 0;
}
