// The plain next-run search: one candidate per real minute from the start,
// each converted to local time and tested with matches(), up to the search
// limit. It is the reference the fast search must agree with exactly (tests)
// and the baseline it is measured against (benchmark). Test-only code.
#pragma once

#include <time.h>

#include <optional>

#include "cron/cron.h"
#include "cron/next_run.h"
#include "cron/time_zone.h"

namespace brisklet::test_support {

inline CivilMinute civil_minute_of(int64_t local_seconds) {
  const time_t t = static_cast<time_t>(local_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return CivilMinute{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour,        tm.tm_min,     tm.tm_wday};
}

struct Walk {
  std::optional<int64_t> tick;
  // False when the walk stopped at max_candidates, before the search limit,
  // without a match: then nothing matches from the start up to last_examined.
  bool complete = true;
  int64_t last_examined = 0;
};

inline Walk walk_cron(const CronSchedule& schedule, const TimeZone& zone,
                      WallTime wall_now, int64_t max_candidates = kCronSearchLimit) {
  if (wall_now.secs < kEarliestSearchInstant ||
      wall_now.secs > kLatestSearchInstant - 60) {
    return {};
  }
  // Start: now + 60 s on the local clock, cut to the minute, back to the
  // earliest instant after now that shows that local time.
  const int64_t lead = wall_now.secs + 60;
  const time_t local_lead = static_cast<time_t>(lead + zone.offset_at(lead));
  struct tm tm {};
  gmtime_r(&local_lead, &tm);
  tm.tm_sec = 0;
  const int64_t local_minute = timegm(&tm);
  std::optional<int64_t> start;
  for (const int64_t instant : zone.instants_of(local_minute)) {
    if (instant > wall_now.secs) {
      start = instant;
      break;
    }
  }
  if (!start) return {};

  for (int64_t i = 0; i < kCronSearchLimit; ++i) {
    const int64_t candidate = *start + 60 * i;
    if (candidate > kLatestSearchInstant) break;
    if (i == max_candidates) return {std::nullopt, false, candidate - 60};
    if (matches(schedule, civil_minute_of(candidate + zone.offset_at(candidate)))) {
      return {candidate, true, candidate};
    }
  }
  return {};
}

inline std::optional<int64_t> walk_next_cron_instant(const CronSchedule& schedule,
                                                     const TimeZone& zone,
                                                     WallTime wall_now) {
  return walk_cron(schedule, zone, wall_now).tick;
}

}  // namespace brisklet::test_support
