// The Job record and its options: plain values, copied freely. Created by
// make_job() on the registering thread; afterwards owned by a JobRegistry
// entry and changed only under the registry mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "common/time.h"
#include "cron/cron.h"
#include "interval/interval.h"

namespace brisklet {

// A single run at a wall-clock time (Unix seconds); gone from the table once
// that run is over.
struct OneOff {
  WallTime when;
};

// "at <Unix seconds>", with the fraction when there is one.
std::string describe(const OneOff& once);

using Schedule = std::variant<Interval, CronSchedule, OneOff>;

// "every 300s", "cron 0 9 * * 1-5" or "at 1797105600".
std::string describe(const Schedule& schedule);

struct JobOptions {
  uint32_t max_retries = 0;
  Duration retry_backoff{0, 500'000'000};
  std::optional<Duration> timeout;
  uint32_t max_instances = 1;  // 0 is stored as 1
  // Each tick's start is delayed by a uniform random amount in [0, jitter).
  std::optional<Duration> jitter;
};

struct Job {
  std::string id;
  std::string name;
  Schedule schedule;
  // False while paused: never due, next_run_at absent.
  bool enabled = true;
  uint64_t run_count = 0;
  uint64_t error_count = 0;
  std::optional<std::string> last_run_at;
  std::optional<std::string> next_run_at;
  uint32_t max_retries = 0;
  std::optional<std::string> last_error;
  Duration retry_backoff;
  std::optional<Duration> timeout;
  uint32_t max_instances = 1;
  std::optional<Duration> jitter;
  uint32_t running = 0;
  uint64_t coalesced_count = 0;
  uint64_t timeout_count = 0;
  // Cluster mode only: the key the replicas know this job by (unique within
  // its registry), the ticks another replica claimed and ran, and the ticks
  // lost because the store could not be asked in time. A keyed
  // interval job ticks on a grid anchored to the Unix epoch, the same on
  // every replica.
  std::optional<std::string> key;
  uint64_t claimed_elsewhere_count = 0;
  uint64_t unclaimed_count = 0;
};

// Fills `len` bytes at `out`; returns 0 or the errno of the failure.
using RandomSource = int (*)(void* out, size_t len);

// A version 4 UUID (RFC 9562) in canonical lowercase 8-4-4-4-12 form, from
// 16 bytes of `source` (the OS random source by default). Fails (kInternal)
// with "could not retrieve random bytes for uuid: <OS error text>".
Result<std::string> new_job_id(RandomSource source);
Result<std::string> new_job_id();

// A new job with a fresh id; everything else as at registration (counters 0,
// no times yet; insert sets next_run_at). max_instances 0 becomes 1.
Result<Job> make_job(std::string name, Schedule schedule, const JobOptions& options);
Result<Job> make_job(std::string name, Schedule schedule, const JobOptions& options,
                     RandomSource source);

// Duration text of the timeout message: "2s", "1.5s", "250ms", "7µs", "5ns".
std::string format_duration(Duration d);

}  // namespace brisklet
