// Interval schedules: the "10s" / "5m" / "1h" grammar. Pure functions on
// values; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brisklet {

// A period of whole seconds, at least 1.
struct Interval {
  uint64_t period_secs = 1;
};

// Parses an interval text; the rejection is an Error of kind
// kInvalidInterval whose message quotes `text` exactly as passed (shortened
// when it is longer than kMaxScheduleTextBytes, which is refused whatever it
// holds), one message for every fault; its detail says which ("unknown unit
// 'x': the units are s, m and h").
Result<Interval> parse_interval(std::string_view text);

// "every <seconds>s", as list_jobs shows it.
std::string describe(const Interval& interval);

}  // namespace brisklet
