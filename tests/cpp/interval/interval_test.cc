/*
 * Tests parse_interval, which reads an optional '+', a whole count and one lower-case unit (s, m
 * or h) and returns the period in seconds, and describe, which prints that period back. Accepted
 * texts may have leading zeros and surrounding white space, and the total must fit in 64-bit
 * seconds. Every rejection has kind kInvalidInterval and one fixed message that quotes the text,
 * while a separate detail names the fault. Texts over the byte limit are refused before parsing,
 * and only a short part of them is quoted.
 */
#include "interval/interval.h"

#include <gtest/gtest.h>

#include <string>

#include "common/schedule_text.h"

namespace brisklet {
namespace {

TEST(ParseInterval, AcceptedTexts) {
  struct Case {
    std::string text;
    uint64_t secs;
  };
  // The last three cases are the largest counts that still fit: 307445734561825860 x 60 and
  // 5124095576030431 x 3600 both give 18446744073709551600, which is at most UINT64_MAX.
  const Case cases[] = {
      {"10s", 10},
      {"5m", 300},
      {"1h", 3600},
      {"+5m", 300},
      {"007s", 7},
      {"1s", 1},
      {"  10s\n", 10},
      {"\xE3\x80\x80"
       "10s"
       "\xC2\xA0",
       10},
      {"\xE2\x80\xA8\t+2h\xE1\x9A\x80", 7200},
      {"18446744073709551615s", UINT64_MAX},
      {"307445734561825860m", 307445734561825860ull * 60},
      {"5124095576030431h", 5124095576030431ull * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Interval> parsed = parse_interval(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed.value().period_secs, c.secs);
  }
}

TEST(ParseInterval, RejectedTextsQuoteTheTextAsPassed) {
  // One past each fitting maximum overflows: 307445734561825861 x 60 is 18446744073709551660,
  // above 18446744073709551615, so the product is checked, not just the number of digits.
  const std::string rejected[] = {
      "",
      "s",
      "+s",
      "-s",
      "-5s",
      "0s",
      "00m",
      "+0h",
      "1.5s",
      "1e3s",
      "10 s",
      "10S",
      "5M",
      "1H",
      "1d",
      "100ms",
      "10",
      "++5s",
      "+-5s",
      "5+s",
      " 10x ",
      "10\xC3\xA9",       // 10 then e-acute
      "10\xE2\x80\x8Bs",  // zero width space inside
      "\xE2\x80\x8B"
      "10s",
      "10s\xEF\xBB\xBF",
      "\xEF\xBC\x91"
      "0s",  // full-width digit one
      "18446744073709551616s",
      "99999999999999999999999s",
      // count x 60 or x 3600 past 64-bit seconds
      "307445734561825861m",
      "5124095576030432h",
      "18446744073709551615h",
      std::string("1\0s", 3),
      std::string(" \n\t"),
  };
  for (const std::string& text : rejected) {
    SCOPED_TRACE(testing::PrintToString(text));
    const Result<Interval> parsed = parse_interval(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind, ErrorKind::kInvalidInterval);
    // The text is put between the quotes byte for byte, so embedded NUL and non-ASCII bytes stay
    // unescaped in the message.
    EXPECT_EQ(
        parsed.error().message,
        "invalid interval '" + text + "': expected formats like '10s', '5m' or '1h'");
    EXPECT_NE(parsed.error().detail, "");
  }
}

// The message is one for every fault; the detail says which.
TEST(ParseInterval, DetailSaysWhy) {
  struct Case {
    std::string text;
    std::string detail;
  };
  const std::string too_large = "too large: at most 18446744073709551615 seconds";
  // The unit is everything after the digits, so '1h30m' reports 'h30m'. A unit longer than 40
  // bytes is quoted by its first 40 bytes and '...'. A text of only white space counts as empty. A
  // '-' before a digit gets its own detail about negative periods.
  const Case cases[] = {
      {"", "the text is empty"},
      {" \n\t", "the text is empty"},
      {"s", "missing number"},
      {"+h", "missing number"},
      {"+", "missing number"},
      {"-5s", "a period cannot be negative"},
      {"-s", "must start with a whole number"},
      {"+-5s", "must start with a whole number"},
      {"++5s", "must start with a whole number"},
      {"\xEF\xBC\x91"
       "0s",
       "must start with a whole number"},
      {"0s", "the number must be at least 1"},
      {" +00m ", "the number must be at least 1"},
      {"10", "missing unit: s, m or h"},
      {"+7", "missing unit: s, m or h"},
      {"10x", "unknown unit 'x': the units are s, m and h"},
      {" 10x ", "unknown unit 'x': the units are s, m and h"},
      {"100ms", "unknown unit 'ms': the units are s, m and h"},
      {"10S", "unknown unit 'S': the units are s, m and h"},
      {"1h30m", "unknown unit 'h30m': the units are s, m and h"},
      {"10\xC3\xA9", "unknown unit '\xC3\xA9': the units are s, m and h"},
      {std::string("1\0s", 3),
       "unknown unit '" + std::string("\0s", 2) + "': the units are s, m and h"},
      {"1" + std::string(50, 'x'),
       "unknown unit '" + std::string(40, 'x') + "...': the units are s, m and h"},
      {"1.5s", "whole numbers only"},
      {"10 s", "white space inside the interval"},
      {"5s\n5s", "white space inside the interval"},
      {"18446744073709551616s", too_large},
      {"99999999999999999999999s", too_large},
      {"307445734561825861m", too_large},
      {"5124095576030432h", too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Result<Interval> parsed = parse_interval(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().detail, c.detail);
  }
}

// Past the length limit a text is refused whatever it holds (parsing and
// quoting megabytes would hold the interpreter lock), and the message quotes
// its start and its length only.
TEST(ParseInterval, OverlongTextsAreRefusedAndQuotedShort) {
  // 2 + 4094 = 4096 bytes, exactly the limit, is still accepted, so the limit is inclusive and the
  // trailing spaces are trimmed.
  const std::string padded_valid = "5s" + std::string(kMaxScheduleTextBytes - 2, ' ');
  ASSERT_TRUE(parse_interval(padded_valid).ok());
  // One more byte, 4097 in total, is refused even though trimming would leave a valid '5s'.
  const std::string too_long = "5s" + std::string(kMaxScheduleTextBytes - 1, ' ');
  const Result<Interval> parsed = parse_interval(too_long);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().kind, ErrorKind::kInvalidInterval);
  // The quote keeps the first 60 bytes ('5s' and 58 spaces), then '...' and the full length in
  // brackets.
  EXPECT_EQ(parsed.error().message,
            "invalid interval '5s" + std::string(58, ' ') +
                "...[4097 bytes]': expected formats like '10s', '5m' or '1h'");
  EXPECT_EQ(parsed.error().detail, "longer than the limit of 4096 bytes");
}

TEST(ParseInterval, DescribeShowsWholeSeconds) {
  EXPECT_EQ(describe(parse_interval("5m").value()), "every 300s");
  EXPECT_EQ(describe(parse_interval("1h").value()), "every 3600s");
  // Leading zeros and spaces are not kept, and the description is always given in seconds, so 5m
  // reads as 300s.
  EXPECT_EQ(describe(parse_interval(" 07s ").value()), "every 7s");
  EXPECT_EQ(describe(Interval{UINT64_MAX}), "every 18446744073709551615s");
}

}  // namespace
}  // namespace brisklet
