// Cron schedules: the 5-field grammar and the matching rule. Pure functions
// on values; callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "cron/time_zone.h"

namespace brisklet {

struct CronSchedule {
  std::string expression;               // as passed, white space trimmed at both ends
  std::vector<uint32_t> minutes;        // 0-59, sorted, unique, non-empty
  std::vector<uint32_t> hours;          // 0-23
  std::vector<uint32_t> days_of_month;  // 1-31
  std::vector<uint32_t> months;         // 1-12
  std::vector<uint32_t> days_of_week;   // 0-6, 0 = Sunday
  bool dom_restricted = false;          // day-of-month text is not exactly "*"
  bool dow_restricted = false;          // day-of-week text is not exactly "*"
  // The zone this job's times are read in, when it has one of its own;
  // otherwise the local zone. Shared and immutable.
  std::shared_ptr<const TimeZone> zone;
  std::string zone_name;  // as given, shown by describe()
};

// A local civil minute as the matcher sees it.
struct CivilMinute {
  int year = 1970;
  int month = 1;    // 1-12
  int day = 1;      // 1-31
  int hour = 0;     // 0-23
  int minute = 0;   // 0-59
  int weekday = 4;  // 0 = Sunday
};

// Rejection: Error of kind kInvalidCron quoting `text` exactly as passed
// (shortened when it is longer than kMaxScheduleTextBytes, which is refused
// whatever it holds), one message for every fault; its detail says which:
// "expected 5 fields, got 4", "minute field '61': allowed values are 0-59".
Result<CronSchedule> parse_cron(std::string_view text);

// One field: sorted, duplicate-free values, or nullopt when rejected.
std::optional<std::vector<uint32_t>> parse_field(std::string_view text, uint32_t low,
                                                 uint32_t high);

bool matches(const CronSchedule& schedule, const CivilMinute& at);

// "cron <expression>", as list_jobs shows it; "cron <expression> (<zone>)"
// for a job with a zone of its own.
std::string describe(const CronSchedule& schedule);

}  // namespace brisklet
