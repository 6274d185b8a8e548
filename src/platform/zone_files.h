// Where the system keeps its time-zone rules, as the C library finds them:
// the TZ environment variable, the compiled zone files under $TZDIR or
// /usr/share/zoneinfo, and /etc/localtime when TZ is unset. Only locating
// and reading lives here; parsing the files and rules is the cron
// library's. Any thread, no locks of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisklet {

// The value of TZ now (copied at once, since the environment may change),
// or nothing when TZ is unset.
std::optional<std::string> tz_setting();

// The file the C library reads when TZ is unset.
inline constexpr std::string_view kLocalTimeFile = "/etc/localtime";

// Up to `max_bytes` of the zone file `name`: an absolute path as given,
// otherwise a name under $TZDIR (when set and not empty) or
// /usr/share/zoneinfo. Nothing when the file cannot be opened.
std::optional<std::string> read_zone_file(std::string_view name, size_t max_bytes);

}  // namespace brisklet
