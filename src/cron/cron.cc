/*
 * Turns five-field cron text into sorted lists of allowed values and tests a civil minute against
 * those lists. parse_cron splits the text on white space and requires exactly five fields. It
 * passes each field to field_values, which splits on commas and hands each item to add_item;
 * add_item reads a "*", "a" or "a-b" range with an optional "/step" and appends the values it
 * covers. Each refusal is a short detail string, and rejection wraps it under one fixed message.
 * matches checks minute, hour and month membership, then combines the two day fields.
 */
#include "cron/cron.h"

#include <algorithm>
#include <array>

#include "common/schedule_text.h"
#include "common/unicode_space.h"

namespace brisklet {
namespace {

// Only `detail` differs between faults. The message itself always quotes the text through
// quoted_in_error and names the 5-field form.
Error rejection(std::string_view text, std::string detail) {
  std::string message = "invalid cron expression '";
  message.append(quoted_in_error(text));
  message.append(
      "': expected 5 fields like '0 * * * *' (minute hour day-of-month month "
      "day-of-week)");
  return Error{ErrorKind::kInvalidCron, std::move(message), std::move(detail)};
}

// What one field accepts, and how its refusals name it.
struct CronField {
  const char* name;
  // Inclusive bounds. Day-of-week allows 7, which parse_cron later folds into 0.
  uint32_t low, high;
  // Other crons take month or weekday names here, so a name is told that
  // names are refused rather than that it is not a number.
  bool names_elsewhere;
};

// In the order of the expression.
constexpr CronField kFields[] = {
    {"minute", 0, 59, false},
    {"hour", 0, 23, false},
    {"day-of-month", 1, 31, false},
    {"month", 1, 12, true},
    {"day-of-week", 0, 7, true},
};

// Result of parse_number. `value` is meaningful only when `fault` is kNone.
struct Number {
  enum Fault { kNone, kMissing, kNotANumber, kTooLarge };
  uint32_t value = 0;
  Fault fault = kNone;
};

// Optional "+" then one or more ASCII digits, within 32 bits.
Number parse_number(std::string_view text) {
  // An empty text is missing, but a lone "+" is "not a number". So "/5" reports a missing number,
  // while "+/5" reports that '+' is not a number.
  if (text.empty()) return {0, Number::kMissing};
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return {0, Number::kNotANumber};
  // Every byte a digit first: "99999999999x" is no number, not too large.
  for (const char c : text) {
    if (c < '0' || c > '9') return {0, Number::kNotANumber};
  }
  // Checking after each digit keeps the 64-bit sum below 2^32 * 10, so it cannot overflow. For
  // example, "4294967296" gives kTooLarge, and "007" gives 7.
  uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return {0, Number::kTooLarge};
  }
  return {static_cast<uint32_t>(value), Number::kNone};
}

// "0-59".
std::string bounds(const CronField& field) {
  return std::to_string(field.low) + "-" + std::to_string(field.high);
}

std::string allowed_values(const CronField& field) {
  return "allowed values are " + bounds(field);
}

bool all_letters(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Why `number`, read from `text` where the item has it (`where`: "before
// '-'", ...), is refused as a value of the field.
std::string value_refusal(const Number& number, std::string_view text,
                          const char* where, const CronField& field) {
  switch (number.fault) {
    case Number::kMissing:
      return std::string("missing number ") + where;
    case Number::kNotANumber:
      // Only fields with names_elsewhere get the names message. Month "jan" is told that names are
      // refused, while "j4" or minute "abc" is told it is not a number.
      if (field.names_elsewhere && all_letters(text)) {
        return "names are not accepted, only numbers " + bounds(field);
      }
      return quoted_in_detail(text) + " is not a number";
    // A number too large for 32 bits is reported with the same allowed-values text as an
    // out-of-range one.
    case Number::kTooLarge:
    case Number::kNone:
      break;
  }
  return allowed_values(field);
}

// Adds the values of one comma-separated item to `out`; on refusal, says why.
std::optional<std::string> add_item(std::string_view item, const CronField& field,
                                    std::vector<uint32_t>& out) {
  // A doubled or trailing comma, as in "1,,2" or "5,", reaches here as an empty item.
  if (item.empty()) return "empty list item";
  std::string_view range = item;
  uint32_t step = 1;
  // Only the first '/' splits the item. In "1/2/3" the step text is "2/3", which is refused as not
  // a number.
  if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    const std::string_view step_text = item.substr(slash + 1);
    const Number parsed = parse_number(step_text);
    switch (parsed.fault) {
      case Number::kMissing:
        return "missing number after '/'";
      case Number::kNotANumber:
        return quoted_in_detail(step_text) + " is not a number";
      case Number::kTooLarge:
        return "a step must be at most " + std::to_string(UINT32_MAX);
      case Number::kNone:
        break;
    }
    // A zero step is refused here because the value loop below could never advance.
    if (parsed.value == 0) return "a step must be at least 1";
    step = parsed.value;
  }
  uint32_t start = field.low, end = field.high;
  if (range != "*") {
    const size_t dash = range.find('-');
    const bool ranged = dash != std::string_view::npos;
    const std::string_view first_text = range.substr(0, dash);
    const Number first = parse_number(first_text);
    if (first.fault != Number::kNone) {
      // The wording depends on whether a '-' was seen. "/5" yields "missing number before '/'",
      // and "-5" yields "missing number before '-'".
      return value_refusal(first, first_text, ranged ? "before '-'" : "before '/'",
                           field);
    }
    // A lone value keeps start equal to end, so a step cannot extend it: "5/10" yields only 5.
    start = end = first.value;
    if (ranged) {
      const std::string_view last_text = range.substr(dash + 1);
      const Number last = parse_number(last_text);
      if (last.fault != Number::kNone) {
        return value_refusal(last, last_text, "after '-'", field);
      }
      end = last.value;
    }
  }
  // Bounds are checked only after both ends parse. Minute "5-99" is refused with "allowed values
  // are 0-59".
  if (start < field.low || end > field.high) return allowed_values(field);
  // For example, "30-10" is refused as running backwards rather than wrapping around.
  if (start > end) {
    return "range " + std::to_string(start) + "-" + std::to_string(end) +
           " runs backwards";
  }
  // 64-bit so that a step near 2^32 cannot wrap back into the range.
  for (uint64_t v = start; v <= end; v += step) out.push_back(static_cast<uint32_t>(v));
  return std::nullopt;
}

// The field's sorted, duplicate-free values into `values`; on refusal, says
// why.
std::optional<std::string> field_values(std::string_view text, const CronField& field,
                                        std::vector<uint32_t>& values) {
  size_t begin = 0;
  while (true) {
    const size_t comma = text.find(',', begin);
    const std::string_view item =
        text.substr(begin, comma == std::string_view::npos ? std::string_view::npos
                                                           : comma - begin);
    if (std::optional<std::string> refusal = add_item(item, field, values)) {
      return refusal;
    }
    // The item after the last comma runs to the end of the field.
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  // Items may overlap. "5,1-6/2,5" first appends 5, 1, 3, 5, 5 and ends as 1, 3, 5.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return std::nullopt;
}

// A negative `value` converts to a huge unsigned number that no list holds, so it never matches.
bool contains(const std::vector<uint32_t>& values, int value) {
  return std::find(values.begin(), values.end(), static_cast<uint32_t>(value)) !=
         values.end();
}

}  // namespace

// Checks one field against arbitrary bounds under the generic name "field"; the refusal detail is
// dropped.
std::optional<std::vector<uint32_t>> parse_field(std::string_view text, uint32_t low,
                                                 uint32_t high) {
  std::vector<uint32_t> values;
  if (field_values(text, CronField{"field", low, high, false}, values)) {
    return std::nullopt;
  }
  return values;
}

Result<CronSchedule> parse_cron(std::string_view text) {
  // Over-long text is refused before any splitting, whatever it holds.
  if (text.size() > kMaxScheduleTextBytes) return rejection(text, too_long_detail());
  std::array<std::string_view, 5> fields;
  size_t count = 0;  // every field, also past the fifth, for the detail
  // Runs of white space between fields collapse. Empty or all-space text counts 0 fields.
  size_t i = 0;
  while (i < text.size()) {
    if (const size_t n = white_space_at(text, i)) {
      i += n;
      continue;
    }
    const size_t begin = i;
    while (i < text.size() && white_space_at(text, i) == 0) ++i;
    // Fields past the fifth are counted but not stored. Six tokens report "got 6".
    if (count < fields.size()) fields[count] = text.substr(begin, i - begin);
    ++count;
  }
  if (count != fields.size()) {
    return rejection(text, "expected 5 fields, got " + std::to_string(count));
  }

  std::array<std::vector<uint32_t>, 5> lists;
  for (size_t f = 0; f < fields.size(); ++f) {
    if (std::optional<std::string> refusal =
            field_values(fields[f], kFields[f], lists[f])) {
      return rejection(text, std::string(kFields[f].name) + " field " +
                                 quoted_in_detail(fields[f]) + ": " + *refusal);
    }
  }

  // 7 is another name for Sunday; the list is sorted, so a 7 can only be last.
  std::vector<uint32_t>& weekdays = lists[4];
  // The list is never empty, because every accepted item adds at least its start. So back() is
  // safe here. For example, "5-7" becomes 5, 6, 7, then 5, 6, then 0, 5, 6. "0,7" drops the 7 and
  // keeps the single 0.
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

// When both day fields are restricted, either one suffices. "0 0 1 * 1" runs at midnight on the
// 1st and on every Monday.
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
  // The zone name is shown only when the schedule carries a zone of its own.
  if (schedule.zone) return "cron " + schedule.expression + " (" + schedule.zone_name + ")";
  return "cron " + schedule.expression;
}

}  // namespace brisklet
