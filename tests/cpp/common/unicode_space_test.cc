#include "common/unicode_space.h"

#include <gtest/gtest.h>

#include <string>

#include "common/schedule_text.h"

namespace brisklet {
namespace {

// The 25 code points with the White_Space property, as UTF-8.
const char* const kWhiteSpace[] = {
    "\t",           "\n",           "\v",
    "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Look-alikes that are not white space: U+200B ZERO WIDTH SPACE, U+180E
// MONGOLIAN VOWEL SEPARATOR (no longer White_Space), U+FEFF BOM, U+2060 WORD
// JOINER, U+0080, U+00A1, U+3001, and a lone continuation byte.
const char* const kNotWhiteSpace[] = {
    "\xE2\x80\x8B", "\xE1\xA0\x8E", "\xEF\xBB\xBF", "\xE2\x81\xA0",
    "\xC2\x80",     "\xC2\xA1",     "\xE3\x80\x81", "\x80",
};

TEST(UnicodeSpace, TrimsEveryWhiteSpaceCodePointAndNothingElse) {
  ASSERT_EQ(std::size(kWhiteSpace), 25u);
  for (const char* ws : kWhiteSpace) {
    SCOPED_TRACE(testing::PrintToString(std::string(ws)));
    const std::string text = std::string(ws) + ws + "a" + ws + "b" + ws + ws;
    EXPECT_EQ(trim_white_space(text), std::string("a") + ws + "b");
    EXPECT_EQ(white_space_at(text, 0), std::string(ws).size());
  }
  for (const char* other : kNotWhiteSpace) {
    SCOPED_TRACE(testing::PrintToString(std::string(other)));
    const std::string text = std::string(other) + "a" + other;
    EXPECT_EQ(trim_white_space(text), text);
  }
  EXPECT_EQ(trim_white_space(" \xE3\x80\x80 \t"), "");
}

TEST(ScheduleText, QuotedWholeWithinTheLimitAndShortenedBeyondIt) {
  const std::string at_limit(kMaxScheduleTextBytes, '*');
  EXPECT_EQ(quoted_in_error(at_limit), at_limit);
  EXPECT_EQ(quoted_in_error("0 9 * * 1-5"), "0 9 * * 1-5");
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::string one_mb(1 << 20, ',');
  const Case cases[] = {
      {std::string(kMaxScheduleTextBytes + 1, 'x'),
       std::string(60, 'x') + "...[4097 bytes]"},
      {one_mb, std::string(60, ',') + "...[1048576 bytes]"},
      // A character that straddles byte 60 is left out whole.
      {std::string(59, 'a') + "\xC3\xA9" + std::string(kMaxScheduleTextBytes, 'b'),
       std::string(59, 'a') + "...[4157 bytes]"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_in_error(c.text), c.quoted);
}

}  // namespace
}  // namespace brisklet
