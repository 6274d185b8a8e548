#include "platform/clock.h"

#include <time.h>

namespace brisklet {
namespace {

class SystemClock final : public Clock {
 public:
  Instant monotonic_now() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return {static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
  }
  WallTime wall_now() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
  }
};

}  // namespace

const Clock& system_clock() {
  // Leaked on purpose: worker and loop threads may still read the clock
  // while the process runs its exit handlers.
  static const SystemClock* clock = new SystemClock();
  return *clock;
}

}  // namespace brisklet
