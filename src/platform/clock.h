// The process's real clocks behind the Clock interface: CLOCK_MONOTONIC for
// every timing decision, CLOCK_REALTIME for the wall-clock texts, cron
// matching and the retry jitter's seed. Any thread, no locks.
#pragma once

#include "common/time.h"

namespace brisklet {

// Never destroyed, so background threads may read it during process exit.
const Clock& system_clock();

}  // namespace brisklet
