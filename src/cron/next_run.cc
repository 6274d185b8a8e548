#include "cron/next_run.h"

#include <algorithm>
#include <chrono>

namespace brisklet {
namespace {

namespace chrono = std::chrono;

constexpr int64_t kMinutesPerDay = 1440;

// Whole minutes (or days) at or before a count of seconds (or minutes),
// also for counts before 1970.
int64_t floor_minutes(int64_t secs) {
  return chrono::floor<chrono::minutes>(chrono::seconds{secs}).count();
}
int64_t floor_days(int64_t minutes) {
  return chrono::floor<chrono::days>(chrono::minutes{minutes}).count();
}

// Days since 1970-01-01 of a date whose day may run past the month's end
// (the count then lands in the following month).
int64_t days_since_epoch(int64_t year, int month, int day) {
  const chrono::year_month_day date{chrono::year{static_cast<int>(year)},
                                    chrono::month{static_cast<unsigned>(month)},
                                    chrono::day{static_cast<unsigned>(day)}};
  return chrono::sys_days{date}.time_since_epoch().count();
}

// The schedule's lists as bit sets.
struct Masks {
  uint64_t minutes = 0;        // bits 0-59
  uint32_t hours = 0;          // bits 0-23
  uint64_t days_of_month = 0;  // bits 1-31
  uint32_t months = 0;         // bits 1-12
  uint32_t weekdays = 0;       // bits 0-6, 0 = Sunday
  bool dom_restricted = false;
  bool dow_restricted = false;
};

template <class T>
T bits_of(const std::vector<uint32_t>& values) {
  T bits = 0;
  for (const uint32_t v : values) bits |= T{1} << v;
  return bits;
}

Masks masks_of(const CronSchedule& s) {
  Masks m;
  m.minutes = bits_of<uint64_t>(s.minutes);
  m.hours = bits_of<uint32_t>(s.hours);
  m.days_of_month = bits_of<uint64_t>(s.days_of_month);
  m.months = bits_of<uint32_t>(s.months);
  m.weekdays = bits_of<uint32_t>(s.days_of_week);
  m.dom_restricted = s.dom_restricted;
  m.dow_restricted = s.dow_restricted;
  return m;
}

// The days of a month that pass the day rule, as bits 1-31.
uint64_t matching_days(const Masks& m, int64_t year, int month) {
  const chrono::year_month month_of{chrono::year{static_cast<int>(year)},
                                    chrono::month{static_cast<unsigned>(month)}};
  const unsigned last_day = static_cast<unsigned>((month_of / chrono::last).day());
  const uint64_t valid = ((uint64_t{1} << (last_day + 1)) - 1) & ~1ull;
  // The weekday set turned so that bit 0 is the weekday of the 1st, then
  // repeated every 7 days: bit d is day d.
  const int first =
      static_cast<int>(chrono::weekday{chrono::sys_days{month_of / 1}}.c_encoding());
  const uint64_t week = ((m.weekdays >> first) | (m.weekdays << (7 - first))) & 0x7F;
  const uint64_t by_weekday = (week | week << 7 | week << 14 | week << 21 | week << 28)
                              << 1;
  if (m.dom_restricted && m.dow_restricted)
    return valid & (m.days_of_month | by_weekday);
  if (m.dom_restricted) return valid & m.days_of_month;
  if (m.dow_restricted) return valid & by_weekday;
  return valid;
}

// Bits of `mask` at positions >= from.
template <class T>
T at_or_after(T mask, int from) {
  return mask & ~((T{1} << from) - 1);
}

int64_t minute_index(int64_t year, int month, int day, int hour, int minute) {
  return days_since_epoch(year, month, day) * kMinutesPerDay + hour * 60 + minute;
}

// The first local minute in [from, last] (minutes since 1970 on the local
// clock) that matches, skipping whole months, days and hours that cannot.
std::optional<int64_t> next_matching_minute(const Masks& m, int64_t from,
                                            int64_t last) {
  if (from > last) return std::nullopt;
  const int64_t days = floor_days(from);
  const int minute_of_day = static_cast<int>(from - days * kMinutesPerDay);
  const chrono::year_month_day date{chrono::sys_days{chrono::days{days}}};
  int64_t year = static_cast<int>(date.year());
  int month = static_cast<int>(static_cast<unsigned>(date.month()));
  int day = static_cast<int>(static_cast<unsigned>(date.day()));
  int hour = minute_of_day / 60, minute = minute_of_day % 60;

  const auto next_month = [&] {
    if (++month == 13) {
      month = 1;
      ++year;
    }
    day = 1;
    hour = minute = 0;
  };
  while (true) {
    if (minute_index(year, month, day, hour, minute) > last) return std::nullopt;
    if (!(m.months >> month & 1)) {
      const uint32_t later = at_or_after(m.months, month + 1);
      if (later != 0) {
        month = __builtin_ctz(later);
      } else {
        month = __builtin_ctz(m.months);
        ++year;
      }
      day = 1;
      hour = minute = 0;
      continue;
    }
    const uint64_t days_left = at_or_after(matching_days(m, year, month), day);
    if (days_left == 0) {
      next_month();
      continue;
    }
    if (const int d = __builtin_ctzll(days_left); d != day) {
      day = d;
      hour = minute = 0;
    }
    const uint32_t hours_left = at_or_after(m.hours, hour);
    if (hours_left == 0) {
      ++day;  // past the month's end, the day set is empty and the month moves on
      hour = minute = 0;
      continue;
    }
    if (const int h = __builtin_ctz(hours_left); h != hour) {
      hour = h;
      minute = 0;
    }
    const uint64_t minutes_left = at_or_after(m.minutes, minute);
    if (minutes_left == 0) {
      minute = 0;
      if (++hour == 24) {
        hour = 0;
        ++day;
      }
      continue;
    }
    minute = __builtin_ctzll(minutes_left);
    const int64_t found = minute_index(year, month, day, hour, minute);
    if (found > last) return std::nullopt;
    return found;
  }
}

// Walks the candidates start, start + 60 s, ... one stretch of constant UTC
// offset at a time. Within a stretch consecutive candidates are consecutive
// local minutes, so the calendar search above answers for the whole stretch.
std::optional<int64_t> search_from(const Masks& m, const TimeZone& zone,
                                   int64_t start) {
  const int64_t last = std::min(start + 60 * (kCronSearchLimit - 1),
                                start + 60 * ((kLatestSearchInstant - start) / 60));
  int64_t candidate = start;
  while (candidate <= last) {
    const TimeZone::Period period = zone.period_at(candidate);
    const int64_t stretch_last =
        period.end <= last ? candidate + 60 * ((period.end - 1 - candidate) / 60)
                           : last;
    const int64_t first_minute = floor_minutes(candidate + period.offset);
    const std::optional<int64_t> found = next_matching_minute(
        m, first_minute, first_minute + (stretch_last - candidate) / 60);
    if (found) return candidate + 60 * (*found - first_minute);
    candidate = stretch_last + 60;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> cron_search_start(const TimeZone& zone, WallTime wall_now) {
  if (wall_now.secs < kEarliestSearchInstant ||
      wall_now.secs > kLatestSearchInstant - 60) {
    return std::nullopt;
  }
  const int64_t lead = wall_now.secs + 60;
  const int64_t local_minute = floor_minutes(lead + zone.offset_at(lead)) * 60;
  // Daylight-saving policy: when that local minute occurs twice (clocks going
  // back), the search starts at the earliest of its instants that lies after
  // now. From the first pass of a repeated hour that is the first pass, so no
  // minute of the night is skipped; from the second pass it is the second
  // pass, so no tick is found in the past. A time inside the repeated hour can
  // thus run twice in one night, once per pass, as the walk that follows sees
  // it twice anyway. Skipped local times (clocks going forward) are never seen.
  const std::optional<int64_t> start =
      zone.first_instant_of(local_minute, wall_now.secs);
  if (!start || *start > kLatestSearchInstant) return std::nullopt;
  return start;
}

std::optional<int64_t> next_cron_instant(const CronSchedule& schedule,
                                         const TimeZone& zone, WallTime wall_now) {
  const std::optional<int64_t> start = cron_search_start(zone, wall_now);
  if (!start) return std::nullopt;
  return search_from(masks_of(schedule), zone, *start);
}

Result<NextTick> next_cron_tick(const CronSchedule& schedule, const TimeZone& zone,
                                WallTime wall_now, Instant mono_now,
                                std::optional<int64_t> after_tick) {
  // Searching from the tick just taken when the wall clock still reads
  // before it (it runs slow against the monotonic clock that timed the tick)
  // keeps that tick from being found, and run, a second time.
  WallTime search_from_now = wall_now;
  if (after_tick && *after_tick >= wall_now.secs) search_from_now = {*after_tick, 0};
  const std::optional<int64_t> tick =
      next_cron_instant(schedule, zone, search_from_now);
  Duration ahead = Duration::seconds(kCronFallbackSecs);
  if (tick) {
    // tick - wall_now with its nanoseconds; never negative.
    ahead = {};
    if (*tick > wall_now.secs) {
      ahead.secs = static_cast<uint64_t>(*tick - wall_now.secs);
      if (wall_now.nanos != 0) {
        --ahead.secs;
        ahead.nanos = kNanosPerSecond - wall_now.nanos;
      }
    }
  }
  const std::optional<Instant> due = checked_add(mono_now, ahead);
  if (!due) return internal_error(kOverflowMessage);
  std::optional<std::string> text;
  if (tick) text = std::to_string(*tick);
  return NextTick{*due, std::move(text), tick};
}

}  // namespace brisklet
