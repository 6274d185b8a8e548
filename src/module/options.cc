/*
 * Turns the option numbers from the Python conversions into JobOptions: validate_options checks
 * the backoff, timeout and max_instances in that order, then converts seconds through
 * duration_from_seconds. That conversion splits the double into an exact integer mantissa and
 * binary exponent, and rounds the fractional part to nanoseconds with 128-bit integer arithmetic.
 */
#include "module/options.h"

#include <cmath>

namespace brisklet {

Duration duration_from_seconds(double seconds) {
  // Also false for NaN, which validation has already rejected.
  if (!(seconds >= 0x1p-31)) return {};
  if (seconds >= 0x1p64) return kMaxDuration;
  // seconds = mantissa * 2^exponent exactly, with a 53-bit integer mantissa.
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);
  // frexp returns a fraction in [0.5, 1), so the mantissa is an integer in [2^52, 2^53).
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  if (exponent >= 0) return {mantissa << exponent, 0};  // whole seconds, < 2^64
  // 2^-31 <= seconds keeps the shift at most 83, and the scaled fraction
  // below 2^84 * 10^9 < 2^114: exact in 128 bits.
  using u128 = unsigned __int128;
  const int shift = -exponent;
  const u128 whole = u128{mantissa} >> shift;
  const u128 fraction_bits = u128{mantissa} - (whole << shift);
  const u128 scaled = fraction_bits * kNanosPerSecond;
  u128 nanos = scaled >> shift;
  const u128 remainder = scaled - (nanos << shift);
  const u128 half = u128{1} << (shift - 1);
  // For 1.5 s: mantissa 3*2^51 and shift 52 give whole 1, fraction_bits 2^51, and nanos 500000000
  // with remainder 0, so no rounding happens.
  if (remainder > half || (remainder == half && (nanos & 1) != 0)) ++nanos;
  auto secs = static_cast<uint64_t>(whole);
  if (nanos == kNanosPerSecond) {  // cannot overflow: a fraction means < 2^53 s
    ++secs;
    nanos = 0;
  }
  return {secs, static_cast<uint32_t>(nanos)};
}

Result<JobOptions> validate_options(const OptionValues& values) {
  const double backoff = values.retry_backoff;
  if (std::isnan(backoff) || std::isinf(backoff) || backoff < 0) {
    return Error{ErrorKind::kInvalidValue,
                 "retry_backoff must be a non-negative number of seconds (0 disables "
                 "the wait)"};
  }
  if (values.timeout) {
    const double timeout = *values.timeout;
    if (std::isnan(timeout) || std::isinf(timeout) || timeout <= 0) {
      return Error{
          ErrorKind::kInvalidValue,
          "timeout must be a positive number of seconds, or None for no timeout"};
    }
  }
  if (values.max_instances == 0) {
    return Error{
        ErrorKind::kInvalidValue,
        "max_instances must be at least 1; a job that can never run is a typo, "
        "not a config"};
  }
  JobOptions options;
  options.max_retries = values.max_retries;
  options.retry_backoff = duration_from_seconds(backoff);
  if (values.timeout) options.timeout = duration_from_seconds(*values.timeout);
  options.max_instances = values.max_instances;
  return options;
}

}  // namespace brisklet
