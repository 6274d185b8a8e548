// Test clocks: a ManualClock that moves only when a test says so, and a
// wrapper that counts how often the monotonic reading is taken (a waiter
// that spins shows up as thousands of readings). Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "common/time.h"

namespace brisklet::test_support {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = {1'000, 0}, WallTime wall = {1'700'000'000, 0})
      : mono_(start), wall_(wall) {}

  Instant monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  // Moves both readings forward by `d`.
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    mono_ = *checked_add(mono_, d);
    uint32_t nanos = wall_.nanos + d.nanos;
    wall_.secs += static_cast<int64_t>(d.secs) + (nanos >= kNanosPerSecond ? 1 : 0);
    wall_.nanos = nanos % kNanosPerSecond;
  }
  void set_monotonic(Instant at) {
    std::lock_guard lock(mutex_);
    mono_ = at;
  }
  void set_wall(WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }

 private:
  mutable std::mutex mutex_;
  Instant mono_;   // guarded by mutex_
  WallTime wall_;  // guarded by mutex_
};

class CountingClock final : public Clock {
 public:
  explicit CountingClock(const Clock& inner) : inner_(inner) {}
  Instant monotonic_now() const override {
    readings_.fetch_add(1, std::memory_order_relaxed);
    return inner_.monotonic_now();
  }
  WallTime wall_now() const override { return inner_.wall_now(); }
  uint64_t readings() const { return readings_.load(std::memory_order_relaxed); }

 private:
  const Clock& inner_;
  mutable std::atomic<uint64_t> readings_{0};
};

inline bool sanitized() { return std::getenv("BRISKLET_SANITIZED") != nullptr; }

// Polls `condition` until it holds or `limit` of real time has passed. For
// waiting on other threads' progress, never for timing logic.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace brisklet::test_support
