#include "interval/interval.h"

#include <optional>
#include <string>

#include "common/schedule_text.h"
#include "common/unicode_space.h"

namespace brisklet {
namespace {

Error rejection(std::string_view text) {
  std::string message = "invalid interval '";
  message.append(quoted_in_error(text));
  message.append("': expected formats like '10s', '5m' or '1h'");
  return Error{ErrorKind::kInvalidInterval, std::move(message)};
}

// Optional "+" then one or more ASCII digits, within 64 bits.
std::optional<uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

Result<Interval> parse_interval(std::string_view text) {
  if (text.size() > kMaxScheduleTextBytes) return rejection(text);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() < 2) return rejection(text);
  const char unit = trimmed.back();
  uint64_t multiplier = 0;
  switch (unit) {
    case 's':
      multiplier = 1;
      break;
    case 'm':
      multiplier = 60;
      break;
    case 'h':
      multiplier = 3600;
      break;
    default:
      return rejection(text);  // also every non-ASCII last byte
  }
  const std::optional<uint64_t> count =
      parse_count(trimmed.substr(0, trimmed.size() - 1));
  if (!count || *count == 0) return rejection(text);
  // A period that does not fit in 64-bit seconds could never be scheduled;
  // refuse it the same way as any other unusable text.
  uint64_t period = 0;
  if (__builtin_mul_overflow(*count, multiplier, &period)) return rejection(text);
  return Interval{period};
}

std::string describe(const Interval& interval) {
  return "every " + std::to_string(interval.period_secs) + "s";
}

}  // namespace brisklet
