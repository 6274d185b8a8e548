/*
 * Builds TimeZone values from TZif zone files or POSIX TZ texts, then answers two questions: which
 * UTC offset holds at an instant, and which instants show a given local time. A zone holds
 * strictly increasing transition instants, each with the offset in effect from it, plus an offset
 * used before the first transition. It may also hold a POSIX rule, which governs after the last
 * transition or throughout when there are none. Every constructor ends with finish, which records
 * the smallest and largest offsets that visit_instants_of relies on to bound its walk.
 * local_time_zone reads the TZ setting on each call and hands out a zone cached per distinct
 * value.
 */
#include "cron/time_zone.h"

#include <algorithm>
#include <chrono>

#include "common/mutex.h"
#include "platform/zone_files.h"

namespace brisklet {
namespace {

namespace chrono = std::chrono;

// Zone files are read with this byte cap.
constexpr size_t kMaxZoneFileBytes = 1 << 20;
constexpr int64_t kSecsPerDay = 86400;

int64_t days_since_epoch(int64_t year, unsigned month, unsigned day) {
  const chrono::year_month_day date{chrono::year{static_cast<int>(year)},
                                    chrono::month{month}, chrono::day{day}};
  return chrono::sys_days{date}.time_since_epoch().count();
}

// The UTC calendar year of an instant.
int64_t utc_year_of(int64_t instant) {
  // Flooring sends negative instants to the earlier day: instant -1 lies in 1969.
  const chrono::sys_days day =
      chrono::floor<chrono::days>(chrono::sys_seconds{chrono::seconds{instant}});
  return static_cast<int>(chrono::year_month_day{day}.year());
}

// Big-endian reader over a byte buffer; every read fails past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool skip(size_t n) {
    // pos_ never exceeds the size, so the subtraction cannot wrap, and comparing the remaining
    // bytes avoids overflow in pos_ + n. A failed skip or read leaves the position unchanged.
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  bool read(size_t width, uint64_t& out) {
    if (bytes_.size() - pos_ < width) return false;
    out = 0;
    for (size_t k = 0; k < width; ++k) {
      // The first byte is most significant: bytes 01 02 read as 258.
      out = out << 8 | static_cast<unsigned char>(bytes_[pos_ + k]);
    }
    pos_ += width;
    return true;
  }
  std::string_view rest() const { return bytes_.substr(pos_); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

struct TzifHeader {
  char version = 0;
  uint64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0,
           charcnt = 0;
};

// The header is 44 bytes: the 4-byte magic, a version byte, 15 unused bytes, then six 4-byte
// counts in the order read here. The size check up front covers every read that follows.
bool read_header(Reader& in, TzifHeader& h) {
  const std::string_view rest = in.rest();
  if (rest.size() < 44 || rest.substr(0, 4) != "TZif") return false;
  h.version = rest[4];
  return in.skip(20) && in.read(4, h.isutcnt) && in.read(4, h.isstdcnt) &&
         in.read(4, h.leapcnt) && in.read(4, h.timecnt) && in.read(4, h.typecnt) &&
         in.read(4, h.charcnt);
}

// Scanner for POSIX TZ texts, following the C library's reading of them
// (including its clamping of offsets and its defaults).
class PosixScanner {
 public:
  explicit PosixScanner(std::string_view text) : text_(text) {}
  // Past the end both peeks return '\0', which no test here accepts, so scans stop cleanly there.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  char peek2() const { return pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0'; }
  void advance() { ++pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  // Three or more letters, or "<" three or more of [A-Za-z0-9+-] ">".
  bool name() {
    // A name either takes all leading letters, when there are three or more, or takes a quoted
    // "<...>" form. On failure pos_ is left where it was. "EST5" consumes "EST", and
    // "<+0330>-3:30" consumes "<+0330>".
    size_t p = pos_;
    while (p < text_.size() && is_alpha(text_[p])) ++p;
    if (p - pos_ >= 3) {
      pos_ = p;
      return true;
    }
    p = pos_;
    if (p >= text_.size() || text_[p] != '<') return false;
    const size_t start = ++p;
    while (p < text_.size() && (is_alpha(text_[p]) || is_digit(text_[p]) ||
                                text_[p] == '+' || text_[p] == '-')) {
      ++p;
    }
    if (p >= text_.size() || text_[p] != '>' || p - start < 3) return false;
    pos_ = p + 1;
    return true;
  }

  // "hh[:mm[:ss]]" after any sign; false when no hour digits follow.
  bool clock(uint32_t& hh, uint32_t& mm, uint32_t& ss) {
    hh = mm = ss = 0;
    if (!number(hh)) return false;
    // A colon is consumed only when a digit follows, so "5:" leaves the ':' unread for the caller.
    if (peek() == ':' && is_digit(peek2())) {
      advance();
      number(mm);
      if (peek() == ':' && is_digit(peek2())) {
        advance();
        number(ss);
      }
    }
    return true;
  }

  bool number(uint32_t& out) {
    if (!is_digit(peek())) return false;
    uint64_t v = 0;
    while (is_digit(peek())) {
      // Clamping at 2^20 keeps long digit runs from overflowing, and the loop still consumes every
      // digit.
      v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(peek() - '0'), 1u << 20);
      advance();
    }
    out = static_cast<uint32_t>(v);
    return true;
  }

  static bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// A UTC offset: "[+-]hh[:mm[:ss]]", west of UTC unless signed "-".
bool scan_offset(PosixScanner& s, int32_t& offset) {
  // POSIX counts hours west of UTC, so an unsigned or "+" offset is negated. "EST5" gives -18000
  // and "-3" gives +10800. Hours are clamped to 24, and minutes and seconds to 59.
  int32_t sign = -1;
  if (s.peek() == '+' || s.peek() == '-') {
    if (s.peek() == '-') sign = 1;
    s.advance();
  }
  uint32_t hh, mm, ss;
  if (!s.clock(hh, mm, ss)) return false;
  offset = sign * static_cast<int32_t>(std::min(ss, 59u) + std::min(mm, 59u) * 60 +
                                       std::min(hh, 24u) * 3600);
  return true;
}

}  // namespace

// No transitions and no rule leave every offset at zero.
TimeZone TimeZone::utc() {
  TimeZone zone;
  zone.finish();
  return zone;
}

std::optional<TimeZone> TimeZone::from_tzif(std::string_view bytes) {
  Reader in(bytes);
  TzifHeader h;
  if (!read_header(in, h)) return std::nullopt;
  size_t time_width = 4;
  // A nonzero version means a second header and 64-bit block follow the first. The first block's
  // size is computed from its counts: 5 bytes per transition, 6 per type, 8 per leap record, and 1
  // per character and indicator.
  if (h.version != '\0') {
    // Skip the 32-bit block and read the 64-bit one that follows it.
    const uint64_t v1 = h.timecnt * 5 + h.typecnt * 6 + h.charcnt + h.leapcnt * 8 +
                        h.isstdcnt + h.isutcnt;
    // Counts taken from the file can add up to more than the buffer, so this is checked before
    // skipping.
    if (v1 > bytes.size() || !in.skip(v1) || !read_header(in, h)) return std::nullopt;
    time_width = 8;
  }
  // At least one type is needed because type 0 may serve as the initial offset. More than 256
  // cannot be indexed by the one-byte type indices. Bounding timecnt by the file size caps the
  // vector sizes below.
  if (h.typecnt == 0 || h.typecnt > 256 || h.timecnt > bytes.size())
    return std::nullopt;

  TimeZone zone;
  std::vector<uint8_t> type_of(h.timecnt);
  zone.transitions_.resize(h.timecnt);
  for (uint64_t i = 0; i < h.timecnt; ++i) {
    uint64_t raw = 0;
    if (!in.read(time_width, raw)) return std::nullopt;
    // 4-byte times are sign-extended, so bytes FF FF FF FF mean -1.
    zone.transitions_[i] = time_width == 8
                               ? static_cast<int64_t>(raw)
                               : static_cast<int32_t>(static_cast<uint32_t>(raw));
    // Strictly increasing transitions are required by the upper_bound search in period_at.
    if (i > 0 && zone.transitions_[i] <= zone.transitions_[i - 1]) return std::nullopt;
  }
  for (uint64_t i = 0; i < h.timecnt; ++i) {
    uint64_t raw = 0;
    // Each transition must name an existing type.
    if (!in.read(1, raw) || raw >= h.typecnt) return std::nullopt;
    type_of[i] = static_cast<uint8_t>(raw);
  }
  std::vector<int32_t> type_offset(h.typecnt);
  std::vector<bool> type_dst(h.typecnt);
  for (uint64_t t = 0; t < h.typecnt; ++t) {
    uint64_t utoff = 0, isdst = 0, idx = 0;
    if (!in.read(4, utoff) || !in.read(1, isdst) || !in.read(1, idx))
      return std::nullopt;
    type_offset[t] = static_cast<int32_t>(static_cast<uint32_t>(utoff));
    // Any type offset beyond -89999 to 93599 seconds rejects the whole file.
    if (type_offset[t] < -89999 || type_offset[t] > 93599) return std::nullopt;
    type_dst[t] = isdst != 0;
  }
  // Leap-second records are not applied: system clocks count Unix time.
  if (!in.skip(h.charcnt + h.leapcnt * (time_width + 4) + h.isstdcnt + h.isutcnt)) {
    return std::nullopt;
  }
  // offsets_[i] holds from transitions_[i] until the next transition.
  for (uint64_t i = 0; i < h.timecnt; ++i)
    zone.offsets_.push_back(type_offset[type_of[i]]);

  // Before the first transition the C library uses the first standard-time type.
  size_t first = 0;
  while (first < h.typecnt && type_dst[first]) ++first;
  // When every type is DST, type 0 is used.
  zone.initial_offset_ = type_offset[first == h.typecnt ? 0 : first];

  // The footer rule governs from the last transition on; with no transitions
  // at all the C library ignores it.
  const std::string_view footer = in.rest();
  // Only a version-2-or-later file has a footer, written as "\n<text>\n". close > 1 skips an empty
  // one. If the footer does not parse, rule_ stays empty, and the last offset then holds forever.
  if (time_width == 8 && h.timecnt > 0 && footer.size() >= 2 && footer[0] == '\n') {
    const size_t close = footer.find('\n', 1);
    if (close != std::string_view::npos && close > 1) {
      if (std::optional<TimeZone> rule = from_posix(footer.substr(1, close - 1))) {
        // Only the rule is kept; the initial offset stays the one from the transition data.
        zone.rule_ = rule->rule_;
      }
    }
  }
  zone.finish();
  return zone;
}

std::optional<TimeZone> TimeZone::from_posix(std::string_view text) {
  PosixScanner s(text);
  PosixRule rule;
  // A standard name and an offset are both required, so "UTC" is refused while "UTC0" is accepted.
  if (!s.name()) return std::nullopt;
  {
    const char c = s.peek();
    if (c != '+' && c != '-' && !PosixScanner::is_digit(c)) return std::nullopt;
  }
  if (!scan_offset(s, rule.std_offset)) return std::nullopt;
  rule.dst_offset = rule.std_offset;
  if (s.name()) {
    rule.has_dst = true;
    const char c = s.peek();
    if (!((c == '+' || c == '-' || PosixScanner::is_digit(c)) &&
          scan_offset(s, rule.dst_offset))) {
      // A DST name with no offset after it means one hour ahead of standard time. "EST5EDT" gives
      // -18000 and -14400.
      rule.dst_offset = rule.std_offset + 3600;
    }
    // Each of the two dates; an absent one means the United States rules
    // (second Sunday of March, first Sunday of November), as in the C library.
    for (DateRule* date : {&rule.start, &rule.end}) {
      // The comma before each date is optional.
      if (s.peek() == ',') s.advance();
      const char c0 = s.peek();
      if (c0 == 'J' || PosixScanner::is_digit(c0)) {
        date->kind = c0 == 'J' ? DateRule::kJulianNoLeap : DateRule::kDayOfYear;
        if (c0 == 'J') s.advance();
        uint32_t d = 0;
        // "Jn" takes 1-365 and a bare "n" takes 0-365. Values beyond that end the loop with DST
        // off, but the zone is still built with its standard offset.
        if (!s.number(d) || d > 365 ||
            (date->kind == DateRule::kJulianNoLeap && d == 0)) {
          rule.has_dst = false;
          break;
        }
        date->day = static_cast<int>(d);
      } else if (c0 == 'M') {
        s.advance();
        uint32_t m = 0, w = 0, d = 0;
        bool ok = s.number(m) && s.peek() == '.';
        if (ok) s.advance();
        ok = ok && s.number(w) && s.peek() == '.';
        if (ok) s.advance();
        ok = ok && s.number(d);
        // Month 1-12, week 1-5 where 5 means the last, and weekday 0-6 with 0 meaning Sunday.
        if (!ok || m < 1 || m > 12 || w < 1 || w > 5 || d > 6) {
          rule.has_dst = false;
          break;
        }
        date->kind = DateRule::kMonthWeekDay;
        date->month = static_cast<int>(m);
        date->week = static_cast<int>(w);
        date->day = static_cast<int>(d);
      } else if (s.at_end()) {
        date->kind = DateRule::kMonthWeekDay;
        date->month = date == &rule.start ? 3 : 11;
        date->week = date == &rule.start ? 2 : 1;
        date->day = 0;
      } else {
        rule.has_dst = false;
        break;
      }
      // A change happens at 02:00 unless a "/time" follows.
      date->secs = 7200;
      if (s.peek() == '/') {
        s.advance();
        int32_t sign = 1;
        if (s.peek() == '-') {
          sign = -1;
          s.advance();
        } else if (s.peek() == '+') {
          s.advance();
        }
        uint32_t hh = 2, mm = 0, ss = 0;
        if (s.clock(hh, mm, ss)) {
          // Hours may run past 24, up to 999, so "/26" means 02:00 on the following day.
          date->secs =
              sign * static_cast<int32_t>(std::min(hh, 999u) * 3600 +
                                          std::min(mm, 999u) * 60 + std::min(ss, 999u));
        } else {
          // A sign without digits still moves the default: "/-" gives -7200.
          date->secs = sign * 7200;
        }
      } else if (!s.at_end() && s.peek() != ',') {
        rule.has_dst = false;
        break;
      }
    }
  }
  TimeZone zone;
  zone.rule_ = rule;
  zone.initial_offset_ = rule.std_offset;
  zone.finish();
  return zone;
}

// With TZ unset, kLocalTimeFile is read. An empty TZ means "Universal", and one leading ':' is
// dropped. The file comes first, then POSIX text, then UTC.
TimeZone TimeZone::from_tz_setting(const char* tz) {
  std::string name;
  if (tz == nullptr) {
    name = kLocalTimeFile;
  } else {
    name = *tz == '\0' ? "Universal" : tz;
    if (name.front() == ':') name.erase(0, 1);
  }
  if (std::optional<std::string> bytes = read_zone_file(name, kMaxZoneFileBytes)) {
    if (std::optional<TimeZone> zone = from_tzif(*bytes)) return std::move(*zone);
  }
  // name is empty only when TZ was ":". That case and unset TZ do not try POSIX text.
  if (tz == nullptr || name.empty()) return utc();
  if (std::optional<TimeZone> zone = from_posix(name)) return std::move(*zone);
  return utc();
}

// Returns the UTC instant of a change: the local day's start plus rule.secs minus `offset`, the
// offset in force just before the change.
int64_t TimeZone::change_instant(const DateRule& rule, int64_t year, int32_t offset) {
  const chrono::year y{static_cast<int>(year)};
  int64_t days = days_since_epoch(year, 1, 1);
  switch (rule.kind) {
    case DateRule::kJulianNoLeap:  // 1-365, 29 February never counted
      // J60 is 1 March in every year. In 2024 it lands 60 days after 1 January, skipping 29
      // February.
      days += rule.day - 1 + (rule.day >= 60 && y.is_leap() ? 1 : 0);
      break;
    case DateRule::kDayOfYear:  // 0-365
      days += rule.day;
      break;
    case DateRule::kMonthWeekDay: {
      const chrono::month m{static_cast<unsigned>(rule.month)};
      const chrono::sys_days first{y / m / 1};
      const int dim =
          static_cast<int>(static_cast<unsigned>((y / m / chrono::last).day()));
      int d =
          (rule.day - static_cast<int>(chrono::weekday{first}.c_encoding()) + 7) % 7;
      // Steps a week at a time only while the result stays inside the month, so week 5 gives the
      // last such weekday. For M3.2.0 in 2024, 1 March is a Friday (5): d = 2, then 9, so the
      // change falls on 10 March. At 7200 s with offset -18000, that is 07:00 UTC.
      for (int week = 1; week < rule.week && d + 7 < dim; ++week) d += 7;
      days = first.time_since_epoch().count() + d;
      break;
    }
  }
  return days * kSecsPerDay + rule.secs - offset;
}

// The C library evaluates both changes in the UTC calendar year of the
// instant, so the offset can only change at those two instants and at the
// start of each UTC year.
TimeZone::Period TimeZone::rule_period(int64_t instant) const {
  const PosixRule& r = *rule_;
  if (!r.has_dst) return {r.std_offset, INT64_MAX};
  const int64_t year = utc_year_of(instant);
  const int64_t start = change_instant(r.start, year, r.std_offset);
  // The end time is read in DST local time, so it uses dst_offset.
  const int64_t end = change_instant(r.end, year, r.dst_offset);
  // When start comes after end within the year, DST spans the new year and holds outside [end,
  // start).
  const bool dst = start > end ? (instant < end || instant >= start)
                               : (instant >= start && instant < end);
  // The period ends at whichever comes first after the instant: a change, or the next UTC new
  // year.
  int64_t next = days_since_epoch(year + 1, 1, 1) * kSecsPerDay;
  if (start > instant && start < next) next = start;
  if (end > instant && end < next) next = end;
  return {dst ? r.dst_offset : r.std_offset, next};
}

// Period.end is the first instant at which `offset` no longer holds.
TimeZone::Period TimeZone::period_at(int64_t instant) const {
  if (transitions_.empty()) {
    if (rule_) return rule_period(instant);
    return {initial_offset_, INT64_MAX};
  }
  if (instant < transitions_.front()) return {initial_offset_, transitions_.front()};
  if (instant >= transitions_.back()) {
    if (rule_) return rule_period(instant);
    return {offsets_.back(), INT64_MAX};
  }
  // The last transition at or before the instant.
  const size_t i = std::upper_bound(transitions_.begin(), transitions_.end(), instant) -
                   transitions_.begin() - 1;
  return {offsets_[i], transitions_[i + 1]};
}

template <class Visit>
void TimeZone::visit_instants_of(int64_t local, Visit visit) const {
  // Only offsets the zone uses can map an instant to `local`, so the answers
  // lie within [local - max_offset_, local - min_offset_].
  const int64_t last = local - min_offset_;
  // Periods are walked in increasing order. Each period yields at most one instant, local -
  // offset, and only when that instant lies inside the period. A clock going back thus yields two
  // instants and a skipped hour yields none. Returning true from `visit` stops the walk.
  int64_t from = local - max_offset_;
  while (true) {
    const Period p = period_at(from);
    const int64_t candidate = local - p.offset;
    if (candidate >= from && candidate < p.end && visit(candidate)) return;
    // Walking stops once a period reaches past the last possible answer; a period ending at
    // INT64_MAX always does.
    if (p.end > last) return;
    from = p.end;
  }
}

std::vector<int64_t> TimeZone::instants_of(int64_t local) const {
  std::vector<int64_t> found;
  visit_instants_of(local, [&](int64_t instant) {
    found.push_back(instant);
    // Returning false keeps the walk going, so every instant is collected in increasing order.
    return false;
  });
  return found;
}

std::optional<int64_t> TimeZone::first_instant_of(int64_t local, int64_t after) const {
  std::optional<int64_t> first;
  visit_instants_of(local, [&](int64_t instant) {
    if (instant > after) first = instant;
    // Instants arrive in increasing order, so the first one after `after` is the earliest, and the
    // walk stops there.
    return first.has_value();
  });
  return first;
}

void TimeZone::finish() {
  // Must run after offsets_, initial_offset_ and rule_ are final; visit_instants_of searches only
  // within these bounds.
  min_offset_ = max_offset_ = initial_offset_;
  const auto include = [this](int32_t offset) {
    min_offset_ = std::min(min_offset_, offset);
    max_offset_ = std::max(max_offset_, offset);
  };
  for (const int32_t offset : offsets_) include(offset);
  if (rule_) {
    include(rule_->std_offset);
    include(rule_->dst_offset);
  }
}

const TimeZone& local_time_zone() {
  struct Loaded {
    bool set;  // TZ was set, to `value`
    std::string value;
    TimeZone zone;
  };
  // Leaked with every zone it loads: zones handed out stay valid for the life
  // of the process, exit handlers included. One entry per distinct TZ value.
  struct Cache {
    // Taken alone: no other brisklet mutex is held while it is (callers
    // resolve the zone before they lock anything), and it takes none.
    Mutex mutex;
    std::vector<const Loaded*> loaded GUARDED_BY(mutex);
    const Loaded* current GUARDED_BY(mutex) = nullptr;
  };
  // Never destroyed, so references returned stay valid even after TZ changes.
  static Cache* const cache = new Cache();

  const std::optional<std::string> tz = tz_setting();
  const auto same = [&tz](const Loaded* l) {
    // Unset TZ and an empty TZ are distinct entries.
    return l->set == tz.has_value() && (!tz || l->value == *tz);
  };
  MutexLock lock(cache->mutex);
  // The fast path reuses the current entry; otherwise an earlier entry for the same value is found
  // or a new one is loaded, all under the mutex.
  if (cache->current == nullptr || !same(cache->current)) {
    auto it = std::find_if(cache->loaded.begin(), cache->loaded.end(), same);
    if (it == cache->loaded.end()) {
      cache->loaded.push_back(
          new Loaded{tz.has_value(), tz.value_or(""),
                     TimeZone::from_tz_setting(tz ? tz->c_str() : nullptr)});
      it = cache->loaded.end() - 1;
    }
    cache->current = *it;
  }
  return cache->current->zone;
}

}  // namespace brisklet
