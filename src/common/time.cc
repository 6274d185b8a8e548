#include "common/time.h"

#include <cmath>

namespace brisklet {
namespace {

using u128 = unsigned __int128;

}  // namespace

Duration duration_from_seconds(double seconds) {
  if (!(seconds > 0)) return {};  // also NaN
  if (std::isinf(seconds) || seconds >= 18446744073709551616.0) {
    return kMaxDuration;
  }
  // seconds = mantissa x 2^exponent exactly, with an integer mantissa.
  int exp2 = 0;
  const double fraction = std::frexp(seconds, &exp2);
  const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  const int exponent = exp2 - 53;
  // Nanoseconds, exactly, as mantissa x 1e9 x 2^exponent: below 2^83 before
  // the shift.
  const u128 scaled = u128{mantissa} * kNanosPerSecond;
  u128 nanos = 0;
  if (exponent >= 0) {
    nanos = scaled << exponent;  // exponent <= 11 here: seconds < 2^64
  } else {
    const int shift = -exponent;
    if (shift < 128) {
      nanos = scaled >> shift;
      const u128 rest = scaled - (nanos << shift);
      const u128 half = u128{1} << (shift - 1);
      if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
    }
  }
  const u128 secs = nanos / kNanosPerSecond;
  if (secs > UINT64_MAX) return kMaxDuration;
  return {static_cast<uint64_t>(secs), static_cast<uint32_t>(nanos % kNanosPerSecond)};
}

}  // namespace brisklet
