/*
 * Table tests for the cron parser and matcher. parse_field turns one field's text into a sorted,
 * deduplicated value list within the given bounds, or nullopt. parse_cron splits the text into
 * five fields, folds day-of-week 7 into 0, and records whether each day field was restricted. On
 * failure it returns one fixed message plus a detail naming the field and the reason. matches then
 * tests a CivilMinute against a parsed schedule, applying the day-of-month and day-of-week rule.
 */
#include "cron/cron.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/schedule_text.h"

namespace brisklet {
namespace {

using Values = std::vector<uint32_t>;

// Inclusive list from `from` to `to`. step must be at least 1 and to + step must fit in uint32_t,
// or x never passes `to` and the loop does not end.
Values range(uint32_t from, uint32_t to, uint32_t step = 1) {
  Values v;
  for (uint32_t x = from; x <= to; x += step) v.push_back(x);
  return v;
}

TEST(ParseField, AcceptedItems) {
  struct Case {
    std::string text;
    uint32_t low, high;
    Values want;
  };
  // A step counts only from the item's own start: '5/15' is just 5, not 5 up to high, and
  // '10-21/5' stops at 20. A step wider than the range leaves only the first value. Near
  // UINT32_MAX stepping must not wrap: 4294967290 + 4 gives 4294967294, and the next step would
  // pass 2^32. One leading '+' and leading zeros are accepted. '59,0,30,0' and '1-5,3-7' show that
  // results come back sorted and without duplicates.
  const Case cases[] = {
      {"*", 0, 59, range(0, 59)},
      {"*/15", 0, 59, {0, 15, 30, 45}},
      {"5/15", 0, 59, {5}},
      {"10-20/5", 0, 59, {10, 15, 20}},
      {"10-21/5", 0, 59, {10, 15, 20}},
      {"1-5,3-7", 0, 59, range(1, 7)},
      {"+5", 0, 59, {5}},
      {"+1-+3", 0, 59, {1, 2, 3}},
      {"*/+20", 0, 59, {0, 20, 40}},
      {"0005", 0, 59, {5}},
      {"59,0,30,0", 0, 59, {0, 30, 59}},
      {"5-59/4294967295", 0, 59, {5}},
      {"*/4294967295", 1, 31, {1}},
      {"4294967295", 0, 4294967295u, {4294967295u}},
      {"4294967290-4294967295/4", 0, 4294967295u, {4294967290u, 4294967294u}},
      {"*/2", 1, 31, range(1, 31, 2)},
      {"1-31", 1, 31, range(1, 31)},
      {"12", 1, 12, {12}},
      {"0-7", 0, 7, range(0, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Values> got = parse_field(c.text, c.low, c.high);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseField, RejectedItems) {
  struct Case {
    std::string text;
    uint32_t low, high;
  };
  // Refused are one past either bound, reversed ranges, zero steps, and the ?, L, W and # forms.
  // Also refused: names, empty list items, a second '-' or '/', a bare or doubled sign, a negative
  // number, decimals, numbers beyond uint32_t and any white space inside the field.
  const Case cases[] = {
      {"60", 0, 59},
      {"24", 0, 23},
      {"0", 1, 31},
      {"32", 1, 31},
      {"0", 1, 12},
      {"13", 1, 12},
      {"8", 0, 7},
      {"5-1", 0, 59},
      {"22-2", 0, 23},
      {"*/0", 0, 59},
      {"5/0", 0, 59},
      {"1/2/3", 0, 59},
      {"MON", 0, 7},
      {"JAN", 1, 12},
      {"?", 1, 31},
      {"L", 1, 31},
      {"1W", 1, 31},
      {"1#2", 0, 7},
      {"1,,2", 0, 59},
      {"1,", 0, 59},
      {",1", 0, 59},
      {"", 0, 59},
      {"-", 0, 59},
      {"+", 0, 59},
      {"1-2-3", 0, 59},
      {"-5", 0, 59},
      {"5-", 0, 59},
      {"1.5", 0, 59},
      {"*/", 0, 59},
      {"/5", 0, 59},
      {"**", 0, 59},
      {"*-5", 0, 59},
      {"++1", 0, 59},
      {"+-1", 0, 59},
      {"4294967296", 0, 4294967295u},
      {"1/4294967296", 0, 59},
      {"99999999999", 0, 59},
      {"5-60", 0, 59},
      {"0-59/-1", 0, 59},
      {"1 ", 0, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_field(c.text, c.low, c.high), std::nullopt);
  }
}

// A bare '*' expands to the field's full range but leaves its day flag false, while '1-5' sets
// dow_restricted. describe gives back the expression behind 'cron '.
TEST(ParseCron, WeekdaysLikeTheUsualExample) {
  const Result<CronSchedule> parsed = parse_cron("0 9 * * 1-5");
  ASSERT_TRUE(parsed.ok());
  const CronSchedule& s = parsed.value();
  EXPECT_EQ(s.expression, "0 9 * * 1-5");
  EXPECT_EQ(s.minutes, Values{0});
  EXPECT_EQ(s.hours, Values{9});
  EXPECT_EQ(s.days_of_month, range(1, 31));
  EXPECT_EQ(s.months, range(1, 12));
  EXPECT_EQ(s.days_of_week, (Values{1, 2, 3, 4, 5}));
  EXPECT_FALSE(s.dom_restricted);
  EXPECT_TRUE(s.dow_restricted);
  EXPECT_EQ(describe(s), "cron 0 9 * * 1-5");
}

TEST(ParseCron, DayOfWeekSevenIsSunday) {
  struct Case {
    std::string field;
    Values want;
  };
  const Case cases[] = {
      {"7", {0}},           {"0,7", {0}}, {"5-7", {0, 5, 6}},   {"*", range(0, 6)},
      {"0-7", range(0, 6)}, {"*/7", {0}}, {"6-7,1", {0, 1, 6}}, {"3", {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const Result<CronSchedule> parsed = parse_cron("* * * * " + c.field);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().days_of_week, c.want);
  }
}

TEST(ParseCron, OnlyABareStarLeavesADayFieldUnrestricted) {
  struct Case {
    std::string text;
    bool dom, dow;
  };
  const Case cases[] = {
      {"* * * * *", false, false},   {"* * */1 * *", true, false},
      {"* * 1-31 * *", true, false}, {"* * * * 0-6", false, true},
      {"* * * * */1", false, true},  {"* * * * 0-7", false, true},
      {"* * +1-31 * 7", true, true}, {"* * *,1 * *", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<CronSchedule> parsed = parse_cron(c.text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().dom_restricted, c.dom);
    EXPECT_EQ(parsed.value().dow_restricted, c.dow);
  }
}

// Fields split on runs of any White_Space code point, ASCII or multi-byte. Only the outer white
// space is cut from the stored expression; the inner separators are kept exactly as written.
TEST(ParseCron, WhiteSpaceSplitsFieldsAndIsTrimmedFromTheExpression) {
  struct Case {
    std::string text;
    std::string expression;
  };
  const Case cases[] = {
      {"  0 9 * * 1-5 \n", "0 9 * * 1-5"},
      {"0\t9  *\t\t* 1-5", "0\t9  *\t\t* 1-5"},
      {"\xE3\x80\x80"
       "0\xC2\xA0"
       "9\xE2\x80\x83*\xE2\x80\xA8*\xC2\x85"
       "1-5\xE1\x9A\x80",
       "0\xC2\xA0"
       "9\xE2\x80\x83*\xE2\x80\xA8*\xC2\x85"
       "1-5"},
      {"\v\f0 9 * * 1-5\r", "0 9 * * 1-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Result<CronSchedule> parsed = parse_cron(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed.value().expression, c.expression);
    EXPECT_EQ(parsed.value().hours, Values{9});
    EXPECT_EQ(parsed.value().days_of_week, (Values{1, 2, 3, 4, 5}));
  }
}

// Every refusal carries kInvalidCron and the same message, from a wrong field count to a bad
// value. The message quotes the text untrimmed, as ' 0 9 * * 1-5 x ' shows, and leaves the
// specifics to a non-empty detail.
TEST(ParseCron, RejectionsQuoteTheWholeTextAsPassed) {
  const std::string rejected[] = {
      "",
      "   ",
      "* * * *",
      "* * * * * *",
      "60 * * * *",
      "* 24 * * *",
      "* * 0 * *",
      "* * 32 * *",
      "* * * 0 *",
      "* * * 13 *",
      "* * * * 8",
      "5-1 * * * *",
      "*/0 * * * *",
      "* * * * MON",
      "* * * JAN *",
      "* * ? * *",
      "* * L * *",
      "1,,2 * * * *",
      "1, * * * *",
      "- * * * *",
      "+ * * * *",
      "1-2-3 * * * *",
      "-5 * * * *",
      " 0 9 * * 1-5 x ",
      "0 9 * * 1-5\xE2\x80\x8B",  // zero width space is not a separator
      "0\xE2\x80\x8B"
      "9 * * 1-5",
      "* * * * 7-8",
  };
  for (const std::string& text : rejected) {
    SCOPED_TRACE(testing::PrintToString(text));
    const Result<CronSchedule> parsed = parse_cron(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind, ErrorKind::kInvalidCron);
    EXPECT_EQ(parsed.error().message,
              "invalid cron expression '" + text +
                  "': expected 5 fields like '0 * * * *' (minute hour day-of-month "
                  "month day-of-week)");
    EXPECT_NE(parsed.error().detail, "");
  }
}

// The message is one for every fault; the detail says which field and why.
TEST(ParseCron, DetailNamesTheFieldAndTheReason) {
  // Each detail quotes the whole field and then the reason. A range is judged after its numbers
  // are read, so '+22-002' reports 'range 22-2'. Month and weekday names, in either case, get
  // their own reason, while other bad tokens such as 'a', 'L' or '*' before '-' are 'not a
  // number'. An oversized number reports the allowed range, or, as a step, the step limit.
  struct Case {
    std::string text;
    std::string detail;
  };
  // Sixty zeros followed by '60' read as the number 60, so the field is refused by its range
  // rather than by its length.
  const std::string zeros(60, '0');
  const Case cases[] = {
      {"", "expected 5 fields, got 0"},
      {" \t ", "expected 5 fields, got 0"},
      {"* * * *", "expected 5 fields, got 4"},
      {"0 0 9 * * *", "expected 5 fields, got 6"},
      {"0 0 9 * * * 1", "expected 5 fields, got 7"},
      {"61 * * * *", "minute field '61': allowed values are 0-59"},
      {"* 24 * * *", "hour field '24': allowed values are 0-23"},
      {"* * 0 * *", "day-of-month field '0': allowed values are 1-31"},
      {"* * 32 * *", "day-of-month field '32': allowed values are 1-31"},
      {"* * * 0 *", "month field '0': allowed values are 1-12"},
      {"* * * 13 *", "month field '13': allowed values are 1-12"},
      {"* * * * 8", "day-of-week field '8': allowed values are 0-7"},
      {"* * * * 7-8", "day-of-week field '7-8': allowed values are 0-7"},
      {"0,30,61 * * * *", "minute field '0,30,61': allowed values are 0-59"},
      {"99999999999 * * * *", "minute field '99999999999': allowed values are 0-59"},
      // The first refused field is the one named.
      {"61 24 * * *", "minute field '61': allowed values are 0-59"},
      {"0 9 * * 1-5\xE2\x80\x8B",
       "day-of-week field '1-5\xE2\x80\x8B': '5\xE2\x80\x8B' is not a number"},
      {"*/0 * * * *", "minute field '*/0': a step must be at least 1"},
      {"0 5/0 * * *", "hour field '5/0': a step must be at least 1"},
      {"*/4294967296 * * * *",
       "minute field '*/4294967296': a step must be at most 4294967295"},
      {"5-1 * * * *", "minute field '5-1': range 5-1 runs backwards"},
      {"0 +22-002 * * *", "hour field '+22-002': range 22-2 runs backwards"},
      {"1,,2 * * * *", "minute field '1,,2': empty list item"},
      {"1, * * * *", "minute field '1,': empty list item"},
      {",1 * * * *", "minute field ',1': empty list item"},
      {"a * * * *", "minute field 'a': 'a' is not a number"},
      {"* * L * *", "day-of-month field 'L': 'L' is not a number"},
      {"* * * * 1#2", "day-of-week field '1#2': '1#2' is not a number"},
      {"1/2/3 * * * *", "minute field '1/2/3': '2/3' is not a number"},
      {"*-5 * * * *", "minute field '*-5': '*' is not a number"},
      {"+ * * * *", "minute field '+': '+' is not a number"},
      {"* * * JAN *", "month field 'JAN': names are not accepted, only numbers 1-12"},
      {"* * * 1-dec *",
       "month field '1-dec': names are not accepted, only numbers 1-12"},
      {"* * * * MON-FRI",
       "day-of-week field 'MON-FRI': names are not accepted, only numbers 0-7"},
      {"- * * * *", "minute field '-': missing number before '-'"},
      {"5- * * * *", "minute field '5-': missing number after '-'"},
      {"/5 * * * *", "minute field '/5': missing number before '/'"},
      {"*/ * * * *", "minute field '*/': missing number after '/'"},
      // A long field is quoted by its first 40 bytes.
      {zeros + "60 * * * *",
       "minute field '" + zeros.substr(0, 40) + "...': allowed values are 0-59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Result<CronSchedule> parsed = parse_cron(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().detail, c.detail);
  }
}

// The first field alone ends up 4097 bytes, the loop adding two bytes until it passes the limit.
// The detail states the limit, and the message quotes the first 60 bytes of the whole text plus
// its full size, 4105 bytes with ' * * * *'.
TEST(ParseCron, OverlongExpressionsAreRefusedAndQuotedShort) {
  // A list of a million stars would otherwise take seconds to parse.
  std::string stars = "*";
  while (stars.size() <= kMaxScheduleTextBytes) stars += ",*";
  const std::string text = stars + " * * * *";
  const Result<CronSchedule> parsed = parse_cron(text);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().kind, ErrorKind::kInvalidCron);
  EXPECT_EQ(parsed.error().message,
            "invalid cron expression '" + stars.substr(0, 60) + "...[" +
                std::to_string(text.size()) +
                " bytes]': expected 5 fields like '0 * * * *' (minute hour "
                "day-of-month month day-of-week)");
  EXPECT_EQ(parsed.error().detail, "longer than the limit of 4096 bytes");
}

// Each field is checked on its own, so a date no month has is still accepted; the search finds no
// tick for it.
TEST(ParseCron, ThirtyFirstOfFebruaryParses) {
  const Result<CronSchedule> parsed = parse_cron("0 0 31 2 *");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value().days_of_month, Values{31});
  EXPECT_EQ(parsed.value().months, Values{2});
}

// 2024-01-01 was a Monday.
CivilMinute at(int day, int hour = 0, int minute = 0, int month = 1) {
  CivilMinute c;
  c.year = 2024;
  c.month = month;
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  // Day 1 gives 1, Monday, and day 7 gives 0, cron's Sunday. The +7 keeps the remainder in 0-6
  // even for a negative day.
  c.weekday = (day % 7 + 7) % 7;  // valid for January 2024 only
  return c;
}

TEST(Matches, DayOfMonthAndDayOfWeekRule) {
  struct Case {
    std::string expression;
    CivilMinute when;
    bool want;
  };
  // With one day field restricted the bare '*' field is ignored, so '* * * * 0' fails on Monday
  // the 8th. With both restricted, '* * 1-31 * 1' matches Saturday the 6th through its day of
  // month.
  const Case cases[] = {
      // weekdays at 9:00
      {"0 9 * * 1-5", at(1, 9, 0), true},   // Monday
      {"0 9 * * 1-5", at(6, 9, 0), false},  // Saturday
      {"0 9 * * 1-5", at(7, 9, 0), false},  // Sunday
      {"0 9 * * 1-5", at(1, 9, 1), false},
      {"0 9 * * 1-5", at(1, 10, 0), false},
      // both restricted: either day test suffices
      {"* * 1-31 * 1", at(6), true},
      {"* * */2 * 1", at(3), true},   // odd day, Wednesday
      {"* * */2 * 1", at(4), false},  // even day, Thursday
      {"* * */2 * 1", at(8), true},   // even day, Monday
      {"* * 2 * 7", at(7), true},     // Sunday via 7
      // only one restricted
      {"* * 2 * *", at(2), true},
      {"* * 2 * *", at(3), false},
      {"* * * * 0", at(7), true},
      {"* * * * 0", at(8), false},
      {"* * * * 0-6", at(9), true},
      {"* * 1-31 * *", at(9), true},
      // month
      {"* * * 2 *", at(9), false},
      {"* * * 1 *", at(9), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression + " day " + std::to_string(c.when.day));
    EXPECT_EQ(matches(parse_cron(c.expression).value(), c.when), c.want);
  }
}

}  // namespace
}  // namespace brisklet
