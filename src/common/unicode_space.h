// White space as both schedule grammars define it: the 25 code points with the
// Unicode White_Space property, recognised in UTF-8 text. Header-only so that
// the interval and cron parsers share it without a link dependency. Pure
// functions on borrowed text; callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace brisklet {

// Byte length of the white-space character that starts at text[i], or 0.
constexpr size_t white_space_at(std::string_view text, size_t i) {
  const size_t left = text.size() - i;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (left == 0) return 0;
  const unsigned char b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && left >= 2) {
    return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (left < 3) return 0;
  const unsigned char b1 = byte(1), b2 = byte(2);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3
                                                                                  : 0;
  }
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;    // U+205F
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Byte length of the white-space character that ends just before text[end], or 0.
constexpr size_t white_space_before(std::string_view text, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_at(text.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

constexpr std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (size_t n = white_space_at(text, begin)) begin += n;
  size_t end = text.size();
  while (end > begin) {
    const size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace brisklet
