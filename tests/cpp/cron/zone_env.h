// Test helpers: run the C library's local time under a chosen TZ, to check
// the zone reader against it. Single-threaded test use only.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace brisklet::test_support {

// Sets TZ (and the C library's idea of it) for one scope.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    if (value != nullptr) {
      setenv("TZ", value, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ~ScopedTz() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> saved_;
};

inline long libc_offset(int64_t instant) {
  const time_t t = static_cast<time_t>(instant);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

inline bool sanitized() {
  const char* v = std::getenv("BRISKLET_SANITIZED");
  return v != nullptr && std::string(v) == "1";
}

// Unix seconds of a UTC date and time.
inline int64_t utc(int year, int month, int day, int hour = 0, int minute = 0,
                   int second = 0) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace brisklet::test_support
