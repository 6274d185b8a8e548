// Next-run computation for cron schedules in a given time zone (callers pass
// local_time_zone(), resolved before they take any lock). Pure functions of
// their arguments: any thread, no locks.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "common/time.h"
#include "cron/cron.h"
#include "cron/time_zone.h"

namespace brisklet {

// The first matching minute of `zone`'s local time strictly after wall_now
// (and after `after_tick`, the Unix seconds of the tick just taken, if any),
// as a monotonic instant (mono_now + the wall-clock distance), the text of
// its Unix seconds and those seconds; the 365-day fallback (no next_run_at,
// no tick) when nothing matches within the search limit. Fails only with
// kOverflowMessage when the monotonic sum cannot be represented.
Result<NextTick> next_cron_tick(const CronSchedule& schedule, const TimeZone& zone,
                                WallTime wall_now, Instant mono_now,
                                std::optional<int64_t> after_tick = std::nullopt);

// Candidates examined before giving up, and the delay used then.
inline constexpr int64_t kCronSearchLimit = 2'108'160;
inline constexpr uint64_t kCronFallbackSecs = 31'536'000;
// Instants the search handles: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
// A start or candidate outside them counts as no match.
inline constexpr int64_t kEarliestSearchInstant = -62'135'596'800;
inline constexpr int64_t kLatestSearchInstant = 253'402'300'799;

// The instant the search starts from: the earliest instant after wall_now
// whose local time is wall_now + 60 s cut to its whole local minute; nullopt
// when that local minute does not exist (or lies out of range).
std::optional<int64_t> cron_search_start(const TimeZone& zone, WallTime wall_now);

// The next tick as Unix seconds, or nullopt where next_cron_tick falls back.
std::optional<int64_t> next_cron_instant(const CronSchedule& schedule,
                                         const TimeZone& zone, WallTime wall_now);

}  // namespace brisklet
