// Dispatch lateness and CPU of the real loop and workers: N interval jobs
// of 1 s with trivial C++ callbacks, run for a few seconds on the system
// clock. Lateness is the time from a tick's due instant (the job's grid:
// registration + k periods) to the moment its callback starts.
//
//   executor_bench [jobs=10000] [seconds=5] [workers=4]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "executor/loop.h"
#include "registry/job.h"
#include "registry/registry.h"

namespace brisklet {
namespace {

uint64_t to_nanos(Instant at) { return at.secs * 1'000'000'000ULL + at.nanos; }

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](timeval tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

class Samples {
 public:
  explicit Samples(size_t capacity) : values_(capacity) {}
  void add(uint64_t v) {
    size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i < values_.size()) values_[i] = v;
  }
  std::vector<uint64_t> sorted() {
    size_t n = std::min(next_.load(), values_.size());
    std::vector<uint64_t> out(values_.begin(), values_.begin() + n);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::vector<uint64_t> values_;
  std::atomic<size_t> next_{0};
};

class LatenessProbe final : public Callback {
 public:
  LatenessProbe(uint64_t origin_ns, uint64_t period_ns, Samples& samples)
      : origin_ns_(origin_ns), period_ns_(period_ns), samples_(samples) {}
  brisklet::AttemptResult call_once(const brisklet::Attempt&) override {
    uint64_t now = to_nanos(system_clock().monotonic_now());
    samples_.add((now - origin_ns_) % period_ns_);
    return brisklet::AttemptResult::success();
  }

 private:
  uint64_t origin_ns_;
  uint64_t period_ns_;
  Samples& samples_;
};

double ms(uint64_t ns) { return ns / 1e6; }

// How late this machine wakes a thread that sleeps 1 ms: the floor under
// any dispatch lateness measured here (a shared or virtual machine adds
// pauses no scheduler can hide).
void print_wakeup_floor() {
  const Clock& clock = system_clock();
  std::vector<uint64_t> over;
  for (int i = 0; i < 500; ++i) {
    Instant before = clock.monotonic_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Duration slept = saturating_sub(clock.monotonic_now(), before);
    uint64_t ns = slept.secs * 1'000'000'000ULL + slept.nanos;
    over.push_back(ns > 1'000'000 ? ns - 1'000'000 : 0);
  }
  std::sort(over.begin(), over.end());
  std::printf("machine: 1 ms sleep overshoot ms: p50=%.3f p99=%.3f max=%.3f\n",
              ms(over[250]), ms(over[495]), ms(over.back()));
}

// A clock that stands still until the bench moves it: every job registered
// on it falls due at the same instant.
class SteppedClock final : public Clock {
 public:
  Instant monotonic_now() const override { return {secs_.load(), 0}; }
  WallTime wall_now() const override { return system_clock().wall_now(); }
  void step() { secs_.fetch_add(1); }

 private:
  std::atomic<uint64_t> secs_{1'000};
};

class CountingCallback final : public Callback {
 public:
  brisklet::AttemptResult call_once(const brisklet::Attempt&) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    return brisklet::AttemptResult::success();
  }
  std::atomic<uint64_t> calls{0};
};

// Throughput of the whole path (booking, queue, worker, outcome) when all
// jobs fall due at once: the time from the loop's wake-up until every
// callback has run, averaged over several bursts.
void run_bursts(size_t jobs, size_t workers, int bursts) {
  SteppedClock clock;
  ExecutorShared shared{
      std::make_shared<JobRegistry>(clock), std::make_shared<InFlightTable>(),
      std::make_shared<ExecutionCounter>(), std::make_shared<SchedulerControl>(clock)};
  auto callback = std::make_shared<CountingCallback>();
  for (size_t i = 0; i < jobs; ++i) {
    Result<Job> job = make_job("burst", Interval{1}, JobOptions{});
    if (!job.ok() || !shared.registry->insert(std::move(job).value(), callback).ok())
      return;
  }
  std::thread loop([&] { (void)run_loop(shared, workers, no_hooks()); });
  std::vector<uint64_t> took;
  const Clock& real = system_clock();
  for (int b = 1; b <= bursts; ++b) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Instant start = real.monotonic_now();
    clock.step();
    shared.control->wake_waiters();
    while (callback->calls.load() < jobs * b) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    Duration d = saturating_sub(real.monotonic_now(), start);
    took.push_back(d.secs * 1'000'000'000ULL + d.nanos);
  }
  shared.control->request_stop();
  loop.join();
  std::sort(took.begin(), took.end());
  std::printf(
      "burst of %zu due at once, %zu workers: median %.2f ms (%.2f us per job), worst "
      "%.2f ms\n",
      jobs, workers, ms(took[took.size() / 2]), took[took.size() / 2] / 1e3 / jobs,
      ms(took.back()));
}

int run(int argc, char** argv) {
  const size_t jobs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  const unsigned seconds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5;
  const size_t workers = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 4;

  print_wakeup_floor();
  const Clock& clock = system_clock();
  ExecutorShared shared{
      std::make_shared<JobRegistry>(clock), std::make_shared<InFlightTable>(),
      std::make_shared<ExecutionCounter>(), std::make_shared<SchedulerControl>(clock)};
  Samples samples(jobs * (seconds + 2));
  for (size_t i = 0; i < jobs; ++i) {
    Result<Job> job = make_job("probe", Interval{1}, JobOptions{});
    if (!job.ok()) {
      std::fprintf(stderr, "make_job: %s\n", job.error().message.c_str());
      return 1;
    }
    uint64_t origin = to_nanos(clock.monotonic_now());
    auto probe = std::make_shared<LatenessProbe>(origin, 1'000'000'000ULL, samples);
    if (!shared.registry->insert(std::move(job).value(), probe).ok()) return 1;
  }

  const double cpu_before = cpu_seconds();
  const Instant start = clock.monotonic_now();
  Status status = Ok{};
  std::thread loop([&] { status = run_loop(shared, workers, no_hooks()); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  shared.control->request_stop();
  loop.join();
  const double wall = (to_nanos(clock.monotonic_now()) - to_nanos(start)) / 1e9;
  const double cpu = cpu_seconds() - cpu_before;
  if (!status.ok()) {
    std::fprintf(stderr, "run_loop: %s\n", status.error().message.c_str());
    return 1;
  }

  std::vector<uint64_t> s = samples.sorted();
  if (s.empty()) {
    std::printf("no executions\n");
    return 1;
  }
  auto pct = [&](double p) { return s[std::min(s.size() - 1, size_t(p * s.size()))]; };
  std::printf("jobs=%zu period=1s workers=%zu run=%.2fs executions=%zu\n", jobs,
              workers, wall, s.size());
  std::printf("lateness ms: p50=%.3f p90=%.3f p99=%.3f p99.9=%.3f max=%.3f\n",
              ms(pct(0.50)), ms(pct(0.90)), ms(pct(0.99)), ms(pct(0.999)),
              ms(s.back()));
  std::printf("cpu: %.3fs over %.2fs wall = %.1f%% of one core\n", cpu, wall,
              100.0 * cpu / wall);
  run_bursts(jobs, workers, 10);
  return 0;
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) { return brisklet::run(argc, argv); }
