// The wait before a retry: exponential in the attempt number, capped at
// 30 s, then halved and jittered. Pure functions on values (the caller
// passes the wall-clock reading that seeds the jitter); any thread, no locks.
#pragma once

#include <cstdint>

#include "common/time.h"

namespace brisklet {

inline constexpr Duration kRetryDelayCap = Duration::seconds(30);

// 2^(attempt - 1) for attempt >= 1, saturating at 2^32 - 1 from attempt 33 on.
uint32_t retry_factor(uint32_t attempt);

// backoff x retry_factor(attempt), exact to the nanosecond, or exactly 30 s
// when that is larger or does not fit in a Duration.
Duration capped_retry_delay(Duration backoff, uint32_t attempt);

// The jitter's random fraction in [0, 1) for `attempt` of `execution_id`:
// a wall-clock seed (seconds XOR nanoseconds, 0 before 1970) mixed with the
// golden-ratio multiple of execution_id + attempt, then one xorshift round.
double retry_jitter_fraction(WallTime wall, uint64_t execution_id, uint32_t attempt);

// half + min(fraction, 1) x half, with half = capped_retry_delay / 2 and the
// product rounded to the nearest nanosecond, ties to even. Lies in
// [capped / 2, capped]. Zero for attempt 0 or a zero backoff.
Duration retry_wait(Duration backoff, uint32_t attempt, double fraction);

}  // namespace brisklet
