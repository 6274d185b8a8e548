#include "cron/time_zone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "cron/zone_env.h"

namespace brisklet {
namespace {

using test_support::libc_offset;
using test_support::sanitized;
using test_support::ScopedTz;
using test_support::utc;

// Zone files with the kinds of rules that matter: US and EU daylight saving,
// a 30-minute shift (Lord_Howe), 45-minute offsets (Chatham, Kathmandu),
// changes at local midnight (Santiago), negative daylight saving (Dublin), a
// change at 26:00 (Jerusalem), two-hour daylight saving (Troll), many
// irregular changes (Casablanca), offsets with seconds until the 1930s and
// 1970s (Amsterdam, Monrovia), and none at all (UTC).
const char* const kZoneFiles[] = {
    "America/New_York",
    "Europe/Berlin",
    "Australia/Lord_Howe",
    "Pacific/Chatham",
    "America/Santiago",
    "Asia/Kathmandu",
    "UTC",
    "Europe/Dublin",
    "Asia/Jerusalem",
    "Antarctica/Troll",
    "Africa/Casablanca",
    "America/Nuuk",
    "Europe/Amsterdam",
    "Africa/Monrovia",
};

// POSIX rules given directly in TZ, including forms real zone files do not
// use: Julian days with and without 29 February, negative and over-24h times,
// a southern rule that spans the new year, and minutes and seconds.
const char* const kPosixRules[] = {
    "XST5XDT,M3.2.0,M11.1.0",
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
    "AAA-2BBB,J60/1,J300",
    "AAA3BBB,100/-1,280/26",
    "AAA-3BBB-4:30,M12.5.6/25,M1.1.0/-3",
    "<-0330>3:30<-0230>,M3.2.0/0:15:30,M11.1.0/1:30:15",
    "JST-9",
    "<+0545>-5:45",
    "UTC0",
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Every instant in [from, to) where the zone says its offset may change.
std::vector<int64_t> boundaries(const TimeZone& zone, int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t t = from; (t = zone.period_at(t).end) < to;) out.push_back(t);
  return out;
}

// Compares offsets at instants spread over [from, to) and around every
// boundary the zone reports, with the C library running under the same TZ.
void expect_offsets_agree(const char* tz, int64_t from, int64_t to, int64_t stride) {
  SCOPED_TRACE(tz);
  ScopedTz scoped(tz);
  const TimeZone zone = TimeZone::from_tz_setting(tz);
  int mismatches = 0;
  const auto check = [&](int64_t t) {
    if (mismatches > 5) return;
    const long want = libc_offset(t);
    if (zone.offset_at(t) != want) {
      ++mismatches;
      ADD_FAILURE() << "at " << t << ": " << zone.offset_at(t) << " vs libc " << want;
    }
  };
  for (int64_t t = from; t < to; t += stride) check(t);
  for (const int64_t b : boundaries(zone, from, to)) {
    for (const int64_t d : {-3601, -61, -1, 0, 1, 59, 3599}) check(b + d);
    // The offset really is constant up to the boundary.
    EXPECT_EQ(zone.period_at(b - 1).end, b);
  }
}

TEST(TimeZone, OffsetsAgreeWithTheCLibraryForZoneFiles) {
  const int64_t stride = sanitized() ? 86400 * 3 + 3607 : 10 * 3600 + 437;
  for (const char* name : kZoneFiles) {
    expect_offsets_agree(name, utc(1890, 1, 1), utc(2110, 1, 1), stride);
  }
}

TEST(TimeZone, OffsetsAgreeWithTheCLibraryForPosixRules) {
  // The C library reads these rules from 1970 on only.
  const int64_t stride = sanitized() ? 86400 * 3 + 3607 : 3 * 3600 + 17;
  for (const char* rule : kPosixRules) {
    expect_offsets_agree(rule, utc(1971, 1, 1), utc(2110, 1, 1), stride);
  }
}

TEST(TimeZone, KnownOffsetsAndChanges) {
  struct Case {
    const char* tz;
    int64_t instant;
    int32_t offset;
    int64_t end;
  };
  const Case cases[] = {
      // Berlin: summer time from 2024-03-31 01:00Z to 2024-10-27 01:00Z.
      {"Europe/Berlin", utc(2024, 3, 31, 0, 59, 59), 3600, utc(2024, 3, 31, 1)},
      {"Europe/Berlin", utc(2024, 3, 31, 1), 7200, utc(2024, 10, 27, 1)},
      // Lord Howe: +11 until 2024-04-06 15:00Z, then +10:30.
      {"Australia/Lord_Howe", utc(2024, 4, 6, 14), 39600, utc(2024, 4, 6, 15)},
      {"Australia/Lord_Howe", utc(2024, 4, 6, 15), 37800, utc(2024, 10, 5, 15, 30)},
      {"Asia/Kathmandu", utc(2040, 6, 1), 20700, INT64_MAX},
      {"UTC", utc(2024, 6, 1), 0, INT64_MAX},
      {"", utc(2024, 6, 1), 0, INT64_MAX},
      {":Asia/Kathmandu", utc(2040, 6, 1), 20700, INT64_MAX},
      {"/usr/share/zoneinfo/Asia/Kathmandu", utc(2040, 6, 1), 20700, INT64_MAX},
      {"No/Such_Zone", utc(2024, 6, 1), 0, INT64_MAX},
      {"JST-9", utc(2024, 6, 1), 32400, INT64_MAX},
      // From the footer rule, past the file's table: 2050-03-27 01:00Z.
      {"Europe/Berlin", utc(2050, 3, 27, 0, 59), 3600, utc(2050, 3, 27, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " at " + std::to_string(c.instant));
    const TimeZone zone = TimeZone::from_tz_setting(c.tz);
    const TimeZone::Period p = zone.period_at(c.instant);
    EXPECT_EQ(p.offset, c.offset);
    EXPECT_EQ(p.end, c.end);
  }
}

TEST(TimeZone, ZoneDirectoryComesFromTZDIR) {
  char dir_template[] = "/tmp/brisklet-zones-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/Test_Zone";
  {
    std::ofstream out(file, std::ios::binary);
    out << read_file("/usr/share/zoneinfo/Asia/Kathmandu");
  }
  const char* old = std::getenv("TZDIR");
  const std::optional<std::string> saved =
      old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZDIR", dir.c_str(), 1);
  const int32_t offset =
      TimeZone::from_tz_setting("Test_Zone").offset_at(utc(2024, 1, 1));
  if (saved) {
    setenv("TZDIR", saved->c_str(), 1);
  } else {
    unsetenv("TZDIR");
  }
  std::remove(file.c_str());
  rmdir(dir.c_str());
  EXPECT_EQ(offset, 20700);
}

TEST(TimeZone, LocalZoneFollowsTheTZVariable) {
  {
    ScopedTz tz("Asia/Kathmandu");
    EXPECT_EQ(local_time_zone().offset_at(utc(2024, 1, 1)), 20700);
  }
  {
    ScopedTz tz("America/New_York");
    EXPECT_EQ(local_time_zone().offset_at(utc(2024, 1, 1)), -18000);
    EXPECT_EQ(local_time_zone().offset_at(utc(2024, 7, 1)), -14400);
  }
  {
    ScopedTz tz("Asia/Kathmandu");  // loaded before: same zone again
    EXPECT_EQ(local_time_zone().offset_at(utc(2024, 1, 1)), 20700);
  }
  {
    ScopedTz tz(nullptr);  // unset: the system's local-time file
    const TimeZone system = TimeZone::from_tz_setting(nullptr);
    EXPECT_EQ(local_time_zone().offset_at(utc(2024, 7, 1)),
              system.offset_at(utc(2024, 7, 1)));
    EXPECT_EQ(local_time_zone().offset_at(utc(2024, 7, 1)),
              libc_offset(utc(2024, 7, 1)));
  }
}

TEST(TimeZone, MalformedFilesAreRefusedWithoutReadingPastTheEnd) {
  const std::string berlin = read_file("/usr/share/zoneinfo/Europe/Berlin");
  ASSERT_GT(berlin.size(), 1000u);
  ASSERT_TRUE(TimeZone::from_tzif(berlin).has_value());
  // Every cut inside the header or the data blocks fails; cuts inside the
  // final rule line still give a table-only zone.
  const size_t footer = berlin.rfind('\n', berlin.size() - 2);
  for (size_t n = 0; n < berlin.size(); ++n) {
    const std::string cut = berlin.substr(0, n);
    // Copy to a buffer of exactly n bytes so the sanitizer sees overruns.
    const auto bytes = std::make_unique<char[]>(n + 1);
    std::copy(cut.begin(), cut.end(), bytes.get());
    const std::optional<TimeZone> zone =
        TimeZone::from_tzif(std::string_view(bytes.get(), n));
    EXPECT_EQ(zone.has_value(), n >= footer) << "cut at " << n;
  }
  std::string bad_magic = berlin;
  bad_magic[0] = 'X';
  EXPECT_FALSE(TimeZone::from_tzif(bad_magic).has_value());
}

TEST(TimeZone, VersionOneFilesUseTheirThirtyTwoBitTable) {
  std::string v1 = read_file("/usr/share/zoneinfo/America/Santiago");
  v1[4] = '\0';
  const std::optional<TimeZone> old = TimeZone::from_tzif(v1);
  ASSERT_TRUE(old.has_value());
  const TimeZone current = TimeZone::from_tz_setting("America/Santiago");
  for (int64_t t = utc(1902, 1, 1); t < utc(2037, 1, 1); t += 86400 + 3607) {
    ASSERT_EQ(old->offset_at(t), current.offset_at(t)) << t;
  }
  // No rule after the table: the last offset stays.
  EXPECT_EQ(old->period_at(utc(2090, 1, 1)).end, INT64_MAX);
}

// Every instant (in whole seconds) whose local time is a whole minute, per
// the C library, over [from, to).
std::map<int64_t, std::vector<int64_t>> libc_whole_minutes(int64_t from, int64_t to) {
  std::map<int64_t, std::vector<int64_t>> out;
  for (int64_t t = from; t < to; ++t) {
    const int64_t local = t + libc_offset(t);
    if (local % 60 == 0) out[local].push_back(t);
  }
  return out;
}

TEST(TimeZone, LocalTimesMapToTheInstantsTheCLibraryGives) {
  // Around every change of 2024 (and 2051, from the footer rules), every
  // local minute has exactly the instants a second-by-second scan finds:
  // none in a gap, two in a repeated stretch, earlier first.
  const int64_t span = 2 * 3600;
  int gaps = 0, repeats = 0;
  for (const char* name : kZoneFiles) {
    SCOPED_TRACE(name);
    ScopedTz scoped(name);
    const TimeZone zone = TimeZone::from_tz_setting(name);
    std::vector<int64_t> changes = boundaries(zone, utc(2024, 1, 1), utc(2025, 1, 1));
    const std::vector<int64_t> late =
        boundaries(zone, utc(2051, 1, 1), utc(2052, 1, 1));
    changes.insert(changes.end(), late.begin(), late.end());
    if (sanitized() && changes.size() > 2) changes.resize(2);
    for (const int64_t change : changes) {
      if (zone.offset_at(change - 1) == zone.offset_at(change)) continue;
      // Offsets near a change differ by at most 2 h (Troll), so every instant
      // of these local times lies within span + 3 h of the change.
      const auto truth =
          libc_whole_minutes(change - span - 3 * 3600, change + span + 3 * 3600);
      const int64_t centre = change + zone.offset_at(change - 1);
      for (int64_t local = centre - span; local <= centre + span; local += 60) {
        const auto it = truth.find(local);
        const std::vector<int64_t> want =
            it == truth.end() ? std::vector<int64_t>{} : it->second;
        ASSERT_EQ(zone.instants_of(local), want) << "local " << local;
        gaps += want.empty();
        repeats += want.size() == 2;
      }
    }
  }
  EXPECT_GT(gaps, 0);
  EXPECT_GT(repeats, 0);
}

}  // namespace
}  // namespace brisklet
