// The length limit both schedule grammars share, how a rejected text is
// quoted in its error message, and the pieces of the detail that says why.
// Pure functions on borrowed text; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisklet {

// Schedule texts longer than this many bytes are refused before they are
// parsed. No valid interval or cron expression comes near it, while parsing
// (and quoting) megabytes would hold the interpreter lock for seconds.
inline constexpr size_t kMaxScheduleTextBytes = 4096;

// The text as a rejection quotes it: whole when it is within the limit;
// otherwise its first 60 bytes (cut at a character boundary), "..." and its
// length in bytes, e.g. "*,*,*,...[1048576 bytes]".
inline std::string quoted_in_error(std::string_view text) {
  if (text.size() <= kMaxScheduleTextBytes) return std::string(text);
  size_t cut = 60;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...[" + std::to_string(text.size()) +
         " bytes]";
}

// The detail of a text refused for its length alone.
inline std::string too_long_detail() {
  return "longer than the limit of " + std::to_string(kMaxScheduleTextBytes) + " bytes";
}

// A piece of a refused text as a detail quotes it: whole up to 40 bytes,
// else its first 40 (cut at a character boundary) and "...", so that the
// note stays one short line.
inline std::string quoted_in_detail(std::string_view piece) {
  constexpr size_t kShown = 40;
  size_t cut = piece.size();
  if (cut > kShown) {
    cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
  }
  // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on
  // "'" + std::string(...).
  std::string quoted = "'";
  quoted.append(piece.substr(0, cut));
  if (cut < piece.size()) quoted.append("...");
  quoted.append("'");
  return quoted;
}

}  // namespace brisklet
