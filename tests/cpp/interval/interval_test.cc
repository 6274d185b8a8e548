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
    EXPECT_EQ(
        parsed.error().message,
        "invalid interval '" + text + "': expected formats like '10s', '5m' or '1h'");
  }
}

// Past the length limit a text is refused whatever it holds (parsing and
// quoting megabytes would hold the interpreter lock), and the message quotes
// its start and its length only.
TEST(ParseInterval, OverlongTextsAreRefusedAndQuotedShort) {
  const std::string padded_valid = "5s" + std::string(kMaxScheduleTextBytes - 2, ' ');
  ASSERT_TRUE(parse_interval(padded_valid).ok());
  const std::string too_long = "5s" + std::string(kMaxScheduleTextBytes - 1, ' ');
  const Result<Interval> parsed = parse_interval(too_long);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().kind, ErrorKind::kInvalidInterval);
  EXPECT_EQ(parsed.error().message,
            "invalid interval '5s" + std::string(58, ' ') +
                "...[4097 bytes]': expected formats like '10s', '5m' or '1h'");
}

TEST(ParseInterval, DescribeShowsWholeSeconds) {
  EXPECT_EQ(describe(parse_interval("5m").value()), "every 300s");
  EXPECT_EQ(describe(parse_interval("1h").value()), "every 3600s");
  EXPECT_EQ(describe(parse_interval(" 07s ").value()), "every 7s");
  EXPECT_EQ(describe(Interval{UINT64_MAX}), "every 18446744073709551615s");
}

}  // namespace
}  // namespace brisklet
