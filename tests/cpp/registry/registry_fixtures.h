// Test doubles for the registry suite: a settable clock and a callback.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "common/time.h"
#include "registry/callback.h"

namespace brisklet {

// Readable instants in assertion messages.
inline void PrintTo(const Instant& at, std::ostream* os) {
  *os << at.secs << "s+" << at.nanos << "ns";
}

}  // namespace brisklet

namespace brisklet::testing {

// Monotonic and wall readings set by the test; thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock(Instant mono, WallTime wall) : mono_(mono), wall_(wall) {}

  Instant monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }

  // Moves both clocks forward together.
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    mono_ = checked_add(mono_, d).value();
    int64_t secs = wall_.secs + static_cast<int64_t>(d.secs);
    uint32_t nanos = wall_.nanos + d.nanos;
    if (nanos >= kNanosPerSecond) {
      nanos -= kNanosPerSecond;
      ++secs;
    }
    wall_ = {secs, nanos};
  }
  void set_monotonic(Instant at) {
    std::lock_guard lock(mutex_);
    mono_ = at;
  }
  void set_wall(WallTime at) {
    std::lock_guard lock(mutex_);
    wall_ = at;
  }

 private:
  mutable std::mutex mutex_;
  Instant mono_;
  WallTime wall_;
};

// A callback whose destructor runs a hook, so tests can see when (and in
// which state) the registry drops its reference.
class ProbeCallback final : public Callback {
 public:
  explicit ProbeCallback(std::function<void()> on_destroy = {})
      : on_destroy_(std::move(on_destroy)) {}
  ~ProbeCallback() override {
    if (on_destroy_) on_destroy_();
  }
  std::optional<std::string> call_once() override { return std::nullopt; }

 private:
  std::function<void()> on_destroy_;
};

}  // namespace brisklet::testing
