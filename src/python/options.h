// Per-job options as the registration calls take them: validation of the
// converted numbers and the seconds-to-Duration rounding. Plain functions on
// values (no Python), called on the registering thread.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "common/time.h"
#include "registry/job.h"

namespace brisklet {

// The numbers as they come out of the Python conversions.
struct OptionValues {
  uint32_t max_retries = 0;
  double retry_backoff = 0.5;
  std::optional<double> timeout;
  uint32_t max_instances = 1;
  std::optional<double> jitter;
};

// An option's seconds (finite, not negative) to a Duration: nanoseconds
// rounded to nearest, ties to even; below 2^-31 s is zero; 2^64 s and more
// saturate at kMaxDuration, so a huge timeout or backoff means "practically
// never" rather than an error later in the loop.
Duration option_duration(double seconds);

// Checks retry_backoff, then timeout, then max_instances, then jitter,
// failing with a
// kInvalidValue error for the first bad one, and builds the JobOptions.
Result<JobOptions> validate_options(const OptionValues& values);

}  // namespace brisklet
