// Local-time rules of one zone, read from a compiled zone file (TZif, under
// /usr/share/zoneinfo) or from a POSIX TZ rule text, and resolved the way the
// C library resolves the TZ variable, so that offsets agree with localtime_r.
// It answers the two conversions the next-run search needs: instant to UTC
// offset (with the end of the stretch over which that offset holds) and local
// civil time to instants.
//
// A TimeZone is immutable once built: any thread may read a shared instance
// without locks. local_time_zone() hands out the process's zone; instances it
// returns are never freed (loop and worker threads may use them during process
// exit). It takes the zone cache's mutex, always alone (see docs/locks.md),
// and may read a zone file while holding it, so callers resolve the zone
// before they take any other brisklet mutex. It never calls Python.
//
// Instants and local times are seconds since 1970-01-01 00:00:00 (local times
// read as if that clock were UTC). Callers keep them within +-9e11 s (about
// 28,000 years either way), inside the calendar's range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklet {

class TimeZone {
 public:
  // The offset in force at an instant, and the first later instant at which
  // it may change (INT64_MAX when it never does). The offset may also stay the
  // same across `end`.
  struct Period {
    int32_t offset = 0;  // seconds east of UTC
    int64_t end = INT64_MAX;
  };

  static TimeZone utc();
  // Contents of a TZif file (any version); nullopt when malformed.
  static std::optional<TimeZone> from_tzif(std::string_view bytes);
  // A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3"; nullopt when the
  // standard-time part does not parse.
  static std::optional<TimeZone> from_posix(std::string_view rule);
  // What the C library makes of a TZ value (nullptr: TZ unset): unset reads
  // /etc/localtime; "" is UTC; a leading ':' is dropped; then a zone file
  // (absolute, or under $TZDIR or /usr/share/zoneinfo), else a POSIX rule,
  // else UTC.
  static TimeZone from_tz_setting(const char* tz);

  Period period_at(int64_t instant) const;
  int32_t offset_at(int64_t instant) const { return period_at(instant).offset; }

  // Every instant whose local time is `local`, earliest first: none inside a
  // gap where clocks go forward, two inside an hour that is repeated.
  std::vector<int64_t> instants_of(int64_t local) const;
  // The earliest of those instants that lies after `after`.
  std::optional<int64_t> first_instant_of(int64_t local, int64_t after) const;

 private:
  // One date rule of a POSIX TZ text: "Jn", "n" or "Mm.w.d", plus the local
  // time of day of the change.
  struct DateRule {
    enum Kind { kJulianNoLeap, kDayOfYear, kMonthWeekDay } kind = kMonthWeekDay;
    int day = 0;  // Jn: 1-365; n: 0-365; Mm.w.d: weekday 0-6
    int month = 1;
    int week = 1;
    int32_t secs = 7200;
  };
  struct PosixRule {
    int32_t std_offset = 0;
    int32_t dst_offset = 0;
    bool has_dst = false;
    DateRule start, end;  // start in standard time, end in daylight time
  };

  static int64_t change_instant(const DateRule& rule, int64_t year, int32_t offset);
  Period rule_period(int64_t instant) const;
  // Calls visit(instant) for each instant of `local`, earliest first, until
  // it returns true.
  template <class Visit>
  void visit_instants_of(int64_t local, Visit visit) const;
  void finish();

  std::vector<int64_t> transitions_;  // ascending
  std::vector<int32_t> offsets_;      // in force from each transition on
  int32_t initial_offset_ = 0;        // before the first transition
  std::optional<PosixRule> rule_;     // from the last transition on
  int32_t min_offset_ = 0;
  int32_t max_offset_ = 0;
};

// The zone TZ names now (re-read on every call, as mktime does), else
// /etc/localtime. Zones are loaded once per distinct TZ value and kept.
const TimeZone& local_time_zone();

}  // namespace brisklet
