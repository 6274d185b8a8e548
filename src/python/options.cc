/*
 * Checks the numbers a registration call converted from Python and turns valid ones into a
 * JobOptions, making each seconds value a Duration through option_duration; a bad value stops at
 * the first failing check with a kInvalidValue error.
 */
#include "python/options.h"

#include <cmath>

namespace brisklet {

Duration option_duration(double seconds) {
  // Also true for NaN, which validation has already rejected.
  if (!(seconds >= 0x1p-31)) return {};
  return duration_from_seconds(seconds);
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
  if (values.jitter) {
    const double jitter = *values.jitter;
    if (std::isnan(jitter) || std::isinf(jitter) || jitter < 0) {
      return Error{ErrorKind::kInvalidValue,
                   "jitter must be a finite, non-negative number of seconds, or None"};
    }
  }
  JobOptions options;
  // A jitter of exactly 0 leaves options.jitter unset, the same as None, rather than holding a
  // zero Duration.
  if (values.jitter && *values.jitter > 0) options.jitter = option_duration(*values.jitter);
  options.max_retries = values.max_retries;
  // A backoff of 0 becomes a zero Duration, and so does a positive timeout below 2^-31 s, e.g.
  // 1e-10.
  options.retry_backoff = option_duration(backoff);
  if (values.timeout) options.timeout = option_duration(*values.timeout);
  options.max_instances = values.max_instances;
  return options;
}

}  // namespace brisklet
