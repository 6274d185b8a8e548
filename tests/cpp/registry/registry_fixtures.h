// Test doubles for the registry suite: a callback that reports its release.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "common/time.h"
#include "registry/callback.h"
#include "support/manual_clock.h"

namespace brisklet {

// Readable instants in assertion messages.
inline void PrintTo(const Instant& at, std::ostream* os) {
  *os << at.secs << "s+" << at.nanos << "ns";
}

}  // namespace brisklet

namespace brisklet::test_support {

// A callback whose destructor runs a hook, so tests can see when (and in
// which state) the registry drops its reference.
class ProbeCallback final : public Callback {
 public:
  explicit ProbeCallback(std::function<void()> on_destroy = {})
      : on_destroy_(std::move(on_destroy)) {}
  ~ProbeCallback() override {
    if (on_destroy_) on_destroy_();
  }
  AttemptResult call_once(const Attempt&) override { return AttemptResult::success(); }

 private:
  std::function<void()> on_destroy_;
};

}  // namespace brisklet::test_support
