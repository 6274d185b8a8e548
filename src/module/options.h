// Per-job options as the registration calls take them: validation of the
// converted numbers into JobOptions. Plain functions on values (no Python),
// called on the registering thread.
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
};

// Checks retry_backoff, then timeout, then max_instances, failing with a
// kInvalidValue error for the first bad one, and builds the JobOptions.
// Seconds become Durations rounded to the nearest nanosecond (ties to even);
// 2^64 s and more saturate at the largest Duration, so a huge timeout or
// backoff means "practically never" rather than a failure later in the loop.
Result<JobOptions> validate_options(const OptionValues& values);

}  // namespace brisklet
