// The wait before a retry: exponential in the attempt number, capped at
// 30 s, then halved and jittered. Pure functions on values (the caller
// passes the seed of the jitter), but for process_retry_seed(); any thread,
// no locks.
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
// `seed` mixed with the golden-ratio multiple of execution_id + attempt,
// then one xorshift round.
double retry_jitter_fraction(uint64_t seed, uint64_t execution_id, uint32_t attempt);

// This process's jitter seed, from the operating system's random source:
// replicas started together (or forked from one parent, which counts its
// executions the same way) must not retry in lockstep, so a forked child
// draws a seed of its own. Lock-free; a race draws twice, harmlessly.
uint64_t process_retry_seed() noexcept;

// half + min(fraction, 1) x half, with half = capped_retry_delay / 2 and the
// product rounded to the nearest nanosecond, ties to even. Lies in
// [capped / 2, capped]. Zero for attempt 0 or a zero backoff.
Duration retry_wait(Duration backoff, uint32_t attempt, double fraction);

}  // namespace brisklet
