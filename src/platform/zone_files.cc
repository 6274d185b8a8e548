/*
 * Reads the TZ variable and zone files, resolving relative names under $TZDIR or the default zone
 * directory.
 */
#include "platform/zone_files.h"

#include <cstdio>
#include <cstdlib>

namespace brisklet {

std::optional<std::string> tz_setting() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return std::nullopt;
  return std::string(tz);
}

std::optional<std::string> read_zone_file(std::string_view name, size_t max_bytes) {
  std::string path(name);
  if (path.empty() || path.front() != '/') {
    // A relative name such as UTC becomes $TZDIR/UTC, or /usr/share/zoneinfo/UTC when TZDIR is
    // unset or empty.
    const char* dir = std::getenv("TZDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") +
           "/" + path;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string bytes(max_bytes, '\0');
  const size_t n = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  // Only the bytes actually read are kept, so a longer file is cut at max_bytes.
  bytes.resize(n);
  return bytes;
}

}  // namespace brisklet
