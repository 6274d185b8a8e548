// Durations, instants and the clock interface. Value types plus the Clock
// interface through which every timing decision reads "now", so that tests
// can drive the registry, the loop and the workers with a simulated clock
// (the real one is platform/clock.h). Clock implementations must be callable
// from any thread without locks held by the caller.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace brisklet {

inline constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// Whole seconds plus nanoseconds below one second. Never negative.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  static constexpr Duration seconds(uint64_t s) { return {s, 0}; }
  static constexpr Duration millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000};
  }
  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// A reading of the monotonic clock: seconds then nanoseconds, compared in
// that order. Unsigned because CLOCK_MONOTONIC never reads negative.
struct Instant {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};

// A reading of the real-time clock as Unix time; secs is negative before 1970.
struct WallTime {
  int64_t secs = 0;
  uint32_t nanos = 0;
  friend constexpr auto operator<=>(const WallTime&, const WallTime&) = default;
};

// instant + duration, or nothing when the seconds overflow 64 bits.
constexpr std::optional<Instant> checked_add(Instant at, Duration d) {
  uint64_t secs = 0;
  if (__builtin_add_overflow(at.secs, d.secs, &secs)) return std::nullopt;
  uint32_t nanos = at.nanos + d.nanos;  // both < 1e9: fits in 32 bits
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    if (__builtin_add_overflow(secs, uint64_t{1}, &secs)) return std::nullopt;
  }
  return Instant{secs, nanos};
}

// later - earlier, or zero when later is not after earlier.
constexpr Duration saturating_sub(Instant later, Instant earlier) {
  if (later <= earlier) return {};
  uint64_t secs = later.secs - earlier.secs;
  uint32_t nanos = later.nanos;
  if (nanos < earlier.nanos) {
    nanos += kNanosPerSecond;
    --secs;
  }
  return {secs, nanos - earlier.nanos};
}

inline constexpr Duration kMaxDuration{UINT64_MAX, kNanosPerSecond - 1};

// A non-negative number of seconds as a Duration, rounded to the nearest
// nanosecond with ties to even, from the double's exact value (no rounding
// in between). Negative or NaN gives zero; 2^64 s or more saturates at
// kMaxDuration.
Duration duration_from_seconds(double seconds);

// When a job is next due: the monotonic instant that times it, its
// next_run_at text, the decimal Unix seconds of the tick (absent when a cron
// search found no match), and, for a tick on a wall-clock grid (a cron
// minute, a keyed interval), its Unix seconds as the tick's identity, which
// every replica of a cluster computes alike.
struct NextTick {
  Instant next_due;
  std::optional<std::string> next_run_at;
  std::optional<int64_t> tick;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant monotonic_now() const = 0;
  virtual WallTime wall_now() const = 0;
};

}  // namespace brisklet
