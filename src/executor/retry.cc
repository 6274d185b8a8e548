/*
 * Computes the wait before a retry. capped_retry_delay scales the backoff by retry_factor's
 * doubling per attempt and clamps it to kRetryDelayCap; retry_wait halves that delay and adds a
 * share of the half given by the jitter fraction. retry_jitter_fraction derives that fraction from
 * a seed, which process_retry_seed draws again in each fork generation.
 */
#include "executor/retry.h"

#include <atomic>
#include <chrono>
#include <cmath>

#include "executor/fork.h"
#include "platform/random.h"

namespace brisklet {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15ULL;

}  // namespace

uint32_t retry_factor(uint32_t attempt) {
  if (attempt == 0) return 1;
  uint32_t exponent = attempt - 1;
  // A shift by 32 or more is undefined for a 32-bit value, so large attempts saturate; attempt 3
  // gives exponent 2 and factor 4.
  if (exponent >= 32) return UINT32_MAX;
  return uint32_t{1} << exponent;
}

Duration capped_retry_delay(Duration backoff, uint32_t attempt) {
  const uint64_t factor = retry_factor(attempt);
  // nanos < 1e9 and factor < 2^32, so the product fits in 64 bits.
  const uint64_t scaled_nanos = uint64_t{backoff.nanos} * factor;
  // Summed in 128 bits, so a product of 2^64 seconds or more is caught by the check below instead
  // of wrapping.
  const u128 secs = u128{backoff.secs} * factor + scaled_nanos / kNanosPerSecond;
  const Duration delay{static_cast<uint64_t>(secs),
                       static_cast<uint32_t>(scaled_nanos % kNanosPerSecond)};
  if (secs > UINT64_MAX || delay > kRetryDelayCap) return kRetryDelayCap;
  return delay;
}

double retry_jitter_fraction(uint64_t seed, uint64_t execution_id, uint32_t attempt) {
  uint64_t x = seed ^ ((execution_id + attempt) * kGoldenRatio64);
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  // The top 53 bits over 2^53 give a double in [0, 1), each value exact.
  return static_cast<double>(x >> 11) / 9007199254740992.0;  // 2^53
}

uint64_t process_retry_seed() noexcept {
  // The seed and the fork generation it was drawn in.
  static std::atomic<uint64_t> seed{0};
  // Starting at UINT64_MAX makes the first call draw, unless the generation equals that value.
  static std::atomic<uint64_t> drawn_in{UINT64_MAX};
  const uint64_t generation = fork_generation();
  if (drawn_in.load(std::memory_order_acquire) != generation) {
    uint64_t fresh = 0;
    if (os_random_bytes(&fresh, sizeof fresh) != 0) {
      // Without the OS source, the clock still tells processes apart.
      fresh = static_cast<uint64_t>(
                  std::chrono::steady_clock::now().time_since_epoch().count()) *
              kGoldenRatio64;
    }
    seed.store(fresh, std::memory_order_relaxed);
    // Stored after the seed with release, so a thread whose acquire load sees this generation also
    // sees the seed.
    drawn_in.store(generation, std::memory_order_release);
  }
  return seed.load(std::memory_order_relaxed);
}

Duration retry_wait(Duration backoff, uint32_t attempt, double fraction) {
  if (attempt == 0 || backoff.is_zero()) return {};
  const Duration capped = capped_retry_delay(backoff, attempt);
  // An odd second moves half a second into the nanoseconds: 3.2 s halves to 1 s plus 0.6e9 ns.
  const Duration half{
      capped.secs / 2,
      capped.nanos / 2 + (capped.secs % 2 == 1 ? kNanosPerSecond / 2 : 0)};
  const double r =
      std::isnan(fraction) ? 0.0 : std::fmin(std::fmax(fraction, 0.0), 1.0);
  const double half_seconds =
      static_cast<double>(half.secs) + static_cast<double>(half.nanos) / 1e9;
  const Duration jitter = duration_from_seconds(r * half_seconds);
  // jitter <= half <= 15 s: the sum cannot overflow.
  uint64_t secs = half.secs + jitter.secs;
  uint32_t nanos = half.nanos + jitter.nanos;
  // Carry: a half of 1.6 s plus a jitter of 0.8 s sums to 1.4e9 ns, which becomes 2 s and 0.4e9
  // ns.
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++secs;
  }
  return {secs, nanos};
}

}  // namespace brisklet
