// Next-run computation for cron schedules in the system's local time zone
// (TZ, else the system's local-time file). Callable from any thread; it takes
// no lock of brisklet's own.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "common/time.h"
#include "cron/cron.h"

namespace brisklet {

struct CronTick {
  Instant next_due;                    // monotonic
  std::optional<int64_t> next_run_at;  // Unix seconds; absent on fallback
};

// The first matching local minute strictly after wall_now, as a monotonic
// instant (mono_now + the wall-clock distance) and as Unix seconds; the
// 365-day fallback when nothing matches within the search limit. Fails only
// with kOverflowMessage when the monotonic sum cannot be represented.
Result<CronTick> next_cron_tick(const CronSchedule& schedule, WallTime wall_now,
                                Instant mono_now);

}  // namespace brisklet
