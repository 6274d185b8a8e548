#include "interval/interval.h"

#include <string>

#include "common/schedule_text.h"
#include "common/unicode_space.h"

namespace brisklet {
namespace {

Error rejection(std::string_view text, std::string detail) {
  std::string message = "invalid interval '";
  message.append(quoted_in_error(text));
  message.append("': expected formats like '10s', '5m' or '1h'");
  return Error{ErrorKind::kInvalidInterval, std::move(message), std::move(detail)};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Seconds per unit, 0 for none of ours.
uint64_t unit_seconds(std::string_view unit) {
  if (unit == "s") return 1;
  if (unit == "m") return 60;
  if (unit == "h") return 3600;
  return 0;  // anything else, non-ASCII bytes included
}

bool has_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (white_space_at(text, i) != 0) return true;
  }
  return false;
}

// Why a text with no digits where the number belongs is refused.
std::string no_number(std::string_view after_sign, bool had_plus) {
  if (after_sign.empty() || unit_seconds(after_sign) != 0) return "missing number";
  if (!had_plus && after_sign.size() > 1 && after_sign[0] == '-' &&
      is_digit(after_sign[1])) {
    return "a period cannot be negative";
  }
  return "must start with a whole number";
}

// Why a text whose number is followed by something other than one unit is
// refused.
std::string bad_unit(std::string_view unit) {
  if (unit.empty()) return "missing unit: s, m or h";
  if (unit.front() == '.') return "whole numbers only";
  if (has_white_space(unit)) return "white space inside the interval";
  return "unknown unit " + quoted_in_detail(unit) + ": the units are s, m and h";
}

std::string too_large() {
  return "too large: at most " + std::to_string(UINT64_MAX) + " seconds";
}

}  // namespace

// One pass: an optional "+", ASCII digits within 64 bits, then exactly one
// unit; the period must be at least 1 second and fit in 64 bits.
Result<Interval> parse_interval(std::string_view text) {
  if (text.size() > kMaxScheduleTextBytes) return rejection(text, too_long_detail());
  std::string_view rest = trim_white_space(text);
  if (rest.empty()) return rejection(text, "the text is empty");
  const bool had_plus = rest.front() == '+';
  if (had_plus) rest.remove_prefix(1);
  size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  const std::string_view unit = rest.substr(digits);
  if (digits == 0) return rejection(text, no_number(rest, had_plus));
  const uint64_t multiplier = unit_seconds(unit);
  if (multiplier == 0) return rejection(text, bad_unit(unit));
  // A period that does not fit in 64-bit seconds could never be scheduled;
  // refuse it the same way as any other unusable text.
  uint64_t count = 0;
  for (const char c : rest.substr(0, digits)) {
    if (__builtin_mul_overflow(count, uint64_t{10}, &count) ||
        __builtin_add_overflow(count, static_cast<uint64_t>(c - '0'), &count)) {
      return rejection(text, too_large());
    }
  }
  if (count == 0) return rejection(text, "the number must be at least 1");
  uint64_t period = 0;
  if (__builtin_mul_overflow(count, multiplier, &period)) {
    return rejection(text, too_large());
  }
  return Interval{period};
}

std::string describe(const Interval& interval) {
  return "every " + std::to_string(interval.period_secs) + "s";
}

}  // namespace brisklet
