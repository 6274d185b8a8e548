#include "cron/cron.h"

#include <algorithm>
#include <array>

#include "common/schedule_text.h"
#include "common/unicode_space.h"

namespace brisklet {
namespace {

Error rejection(std::string_view text) {
  std::string message = "invalid cron expression '";
  message.append(quoted_in_error(text));
  message.append(
      "': expected 5 fields like '0 * * * *' (minute hour day-of-month month "
      "day-of-week)");
  return Error{ErrorKind::kInvalidCron, std::move(message)};
}

// Optional "+" then one or more ASCII digits, within 32 bits.
std::optional<uint32_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Adds the values of one comma-separated item to `out`; false when rejected.
bool add_item(std::string_view item, uint32_t low, uint32_t high,
              std::vector<uint32_t>& out) {
  std::string_view range = item;
  uint32_t step = 1;
  if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    const std::optional<uint32_t> parsed = parse_number(item.substr(slash + 1));
    if (!parsed || *parsed == 0) return false;
    step = *parsed;
  }
  uint32_t start = low, end = high;
  if (range != "*") {
    const size_t dash = range.find('-');
    const std::optional<uint32_t> first = parse_number(range.substr(0, dash));
    if (!first) return false;
    start = end = *first;
    if (dash != std::string_view::npos) {
      const std::optional<uint32_t> last = parse_number(range.substr(dash + 1));
      if (!last) return false;
      end = *last;
    }
  }
  if (start < low || end > high || start > end) return false;
  // 64-bit so that a step near 2^32 cannot wrap back into the range.
  for (uint64_t v = start; v <= end; v += step) out.push_back(static_cast<uint32_t>(v));
  return true;
}

bool contains(const std::vector<uint32_t>& values, int value) {
  return std::find(values.begin(), values.end(), static_cast<uint32_t>(value)) !=
         values.end();
}

}  // namespace

std::optional<std::vector<uint32_t>> parse_field(std::string_view text, uint32_t low,
                                                 uint32_t high) {
  std::vector<uint32_t> values;
  size_t begin = 0;
  while (true) {
    const size_t comma = text.find(',', begin);
    const std::string_view item =
        text.substr(begin, comma == std::string_view::npos ? std::string_view::npos
                                                           : comma - begin);
    if (!add_item(item, low, high, values)) return std::nullopt;
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

Result<CronSchedule> parse_cron(std::string_view text) {
  if (text.size() > kMaxScheduleTextBytes) return rejection(text);
  std::array<std::string_view, 5> fields;
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (const size_t n = white_space_at(text, i)) {
      i += n;
      continue;
    }
    const size_t begin = i;
    while (i < text.size() && white_space_at(text, i) == 0) ++i;
    if (count == fields.size()) return rejection(text);
    fields[count++] = text.substr(begin, i - begin);
  }
  if (count != fields.size()) return rejection(text);

  static constexpr uint32_t kLow[] = {0, 0, 1, 1, 0};
  static constexpr uint32_t kHigh[] = {59, 23, 31, 12, 7};
  std::array<std::vector<uint32_t>, 5> lists;
  for (size_t f = 0; f < fields.size(); ++f) {
    std::optional<std::vector<uint32_t>> parsed =
        parse_field(fields[f], kLow[f], kHigh[f]);
    if (!parsed) return rejection(text);
    lists[f] = std::move(*parsed);
  }

  // 7 is another name for Sunday; the list is sorted, so a 7 can only be last.
  std::vector<uint32_t>& weekdays = lists[4];
  if (weekdays.back() == 7) {
    weekdays.pop_back();
    if (weekdays.empty() || weekdays.front() != 0) weekdays.insert(weekdays.begin(), 0);
  }

  CronSchedule schedule;
  schedule.expression = std::string(trim_white_space(text));
  schedule.minutes = std::move(lists[0]);
  schedule.hours = std::move(lists[1]);
  schedule.days_of_month = std::move(lists[2]);
  schedule.months = std::move(lists[3]);
  schedule.days_of_week = std::move(weekdays);
  schedule.dom_restricted = fields[2] != "*";
  schedule.dow_restricted = fields[4] != "*";
  return schedule;
}

bool matches(const CronSchedule& schedule, const CivilMinute& at) {
  if (!contains(schedule.minutes, at.minute)) return false;
  if (!contains(schedule.hours, at.hour)) return false;
  if (!contains(schedule.months, at.month)) return false;
  const bool day = contains(schedule.days_of_month, at.day);
  const bool weekday = contains(schedule.days_of_week, at.weekday);
  if (schedule.dom_restricted && schedule.dow_restricted) return day || weekday;
  if (schedule.dom_restricted) return day;
  if (schedule.dow_restricted) return weekday;
  return true;
}

std::string describe(const CronSchedule& schedule) {
  if (schedule.zone) return "cron " + schedule.expression + " (" + schedule.zone_name + ")";
  return "cron " + schedule.expression;
}

}  // namespace brisklet
