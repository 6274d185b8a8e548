#include "executor/runtime.h"

#include <algorithm>
#include <utility>

#include "executor/fork.h"
#include "platform/fork.h"

namespace brisklet {
namespace {

// Every runtime alive in the process, for the fork handlers. Leaked: the
// handlers may run during process exit.
struct LiveRuntimes {
  Mutex mutex;  // taken alone, or first of all by the fork handlers
  std::vector<std::weak_ptr<SchedulerRuntime>> runtimes GUARDED_BY(mutex);
  // Between prepare and the parent or child handler: the runtimes whose
  // mutexes the forking thread holds, kept alive until it lets go.
  std::vector<std::shared_ptr<SchedulerRuntime>> forking;
  // In a child: hooks of the loops that stayed in the parent.
  std::vector<std::shared_ptr<ExecutorHooks>> orphaned_hooks GUARDED_BY(mutex);
};

LiveRuntimes& live() {
  static LiveRuntimes* const runtimes = new LiveRuntimes();
  return *runtimes;
}

}  // namespace

std::shared_ptr<SchedulerRuntime> SchedulerRuntime::create(ExecutorShared shared,
                                                           size_t max_workers) {
  static const bool handlers_registered =
      on_fork(prepare_fork, after_fork_in_parent, after_fork_in_child);
  (void)handlers_registered;  // without them a forked child inherits as-is
  std::shared_ptr<SchedulerRuntime> runtime(
      new SchedulerRuntime(std::move(shared), max_workers));
  LiveRuntimes& all = live();
  MutexLock lock(all.mutex);
  // Forget the runtimes that are gone while adding this one.
  std::erase_if(all.runtimes, [](const auto& r) { return r.expired(); });
  all.runtimes.push_back(runtime);
  return runtime;
}

SchedulerRuntime::SchedulerRuntime(ExecutorShared shared, size_t max_workers)
    : shared_(std::move(shared)), max_workers_(max_workers) {}

SchedulerRuntime::~SchedulerRuntime() = default;

std::optional<Error> SchedulerRuntime::refusal(bool stopped) const {
  // A background loop that ended by itself still counts until shutdown()
  // collects it and reports how it failed; one that ended because of a stop
  // is over.
  if (loop_ == Loop::kNone ||
      (stopped && loop_ == Loop::kBackground && !collecting_ && background_.ended())) {
    return std::nullopt;
  }
  return Error{ErrorKind::kAlreadyRunning,
               loop_ == Loop::kForeground
                   ? "scheduler is already running in the foreground"
                   : "scheduler is already running in the background"};
}

Status SchedulerRuntime::run(std::shared_ptr<ExecutorHooks> hooks, LoopWatch* watch) {
  const bool stopped = shared_.control->stop_requested();
  {
    MutexLock lock(mutex_);
    if (std::optional<Error> refused = refusal(stopped)) return *std::move(refused);
    // No restart: a loop started now would end at its first pass.
    if (stopped) return Ok{};
    loop_ = Loop::kForeground;
    foreground_thread_ = current_thread_id();
    hooks_ = hooks;
  }
  Status status =
      run_loop(shared_, max_workers_, std::move(hooks), NativeThread::start, watch);
  loop_ended();
  return status;
}

void SchedulerRuntime::loop_ended() {
  std::shared_ptr<ExecutorHooks> hooks;  // released after the mutex
  {
    MutexLock lock(mutex_);
    loop_ = Loop::kNone;
    foreground_thread_ = 0;
    hooks = std::move(hooks_);
  }
  loop_ended_cv_.notify_all();
}

Status SchedulerRuntime::start_background(std::shared_ptr<ExecutorHooks> hooks,
                                          ThreadSpawner spawn,
                                          LoopFailureReporter report) {
  const bool stopped = shared_.control->stop_requested();
  MutexLock lock(mutex_);
  if (std::optional<Error> refused = refusal(stopped)) return *std::move(refused);
  if (stopped) return Ok{};  // as in run()
  // The loop's thread keeps this runtime, so that a loop left running by a
  // dropped Scheduler is still known to the fork handlers.
  Result<BackgroundLoop> loop =
      BackgroundLoop::start(shared_, max_workers_, hooks, std::move(spawn),
                            std::move(report), shared_from_this());
  if (!loop.ok()) return std::move(loop).take_error();
  background_ = std::move(loop).value();
  loop_ = Loop::kBackground;
  hooks_ = std::move(hooks);
  return Ok{};
}

bool SchedulerRuntime::on_own_thread() const {
  if (on_worker_thread_of(*shared_.control)) return true;
  MutexLock lock(mutex_);
  return loop_ == Loop::kForeground && foreground_thread_ == current_thread_id();
}

Status SchedulerRuntime::shutdown(bool wait, std::optional<Duration> limit,
                                  bool* gave_up) {
  shared_.control->request_stop();
  if (!wait || on_own_thread()) return Ok{};
  const Clock& clock = shared_.control->clock();
  std::optional<Instant> deadline;
  if (limit) {
    deadline = checked_add(clock.monotonic_now(), *limit)
                   .value_or(Instant{UINT64_MAX, kNanosPerSecond - 1});
  }
  // Whether the bound has passed; otherwise how long a wait may be.
  const auto left = [&]() -> std::optional<Duration> {
    const Instant now = clock.monotonic_now();
    if (now >= *deadline) return std::nullopt;
    // Short steps: a background loop's end is seen by polling.
    return std::min(saturating_sub(*deadline, now), Duration::millis(5));
  };
  BackgroundLoop loop;
  {
    MutexLock lock(mutex_);
    while (true) {
      if (loop_ == Loop::kNone) return Ok{};
      // A bounded wait collects a background loop only once it has ended,
      // so that the join cannot overrun the bound.
      if (loop_ == Loop::kBackground && !collecting_ &&
          (!deadline || background_.ended())) {
        break;
      }
      // Otherwise: a run() on another thread is draining, another
      // shutdown() is collecting the background loop (its end is this
      // call's end too), or the bounded wait looks again shortly.
      if (!deadline) {
        loop_ended_cv_.wait(mutex_);
        continue;
      }
      std::optional<Duration> step = left();
      if (!step) {
        if (gave_up != nullptr) *gave_up = true;
        return Ok{};
      }
      loop_ended_cv_.wait_for(mutex_, *step);
    }
    collecting_ = true;
    loop = std::move(background_);
  }
  Status ended = loop.join();
  std::shared_ptr<ExecutorHooks> hooks;  // released after the mutex
  {
    MutexLock lock(mutex_);
    collecting_ = false;
    loop_ = Loop::kNone;
    hooks = std::move(hooks_);
  }
  loop_ended_cv_.notify_all();
  return ended;
}

void SchedulerRuntime::detach_background() {
  BackgroundLoop detached;
  MutexLock lock(mutex_);
  if (!collecting_) detached = std::move(background_);
}

std::shared_ptr<ExecutorHooks> SchedulerRuntime::running_hooks() const {
  MutexLock lock(mutex_);
  return hooks_;
}

void SchedulerRuntime::book_posted_outcomes() {
  std::shared_ptr<ExecutorHooks> hooks = running_hooks();
  book_posted(*shared_.registry, *shared_.in_flight, hooks.get());
}

std::vector<std::shared_ptr<ExecutorHooks>>
SchedulerRuntime::take_hooks_orphaned_by_fork() {
  LiveRuntimes& all = live();
  MutexLock lock(all.mutex);
  return std::exchange(all.orphaned_hooks, {});
}

// The forking thread takes, in order, the list's mutex and each runtime's
// mutexes (runtime, registry, in-flight table, stop control). None of their
// holders waits for anything the forking thread holds (they never wait for
// the interpreter lock while holding one), so every wait is short.
void SchedulerRuntime::prepare_fork() NO_THREAD_SAFETY_ANALYSIS {
  LiveRuntimes& all = live();
  all.mutex.lock();
  for (const auto& weak : all.runtimes) {
    if (std::shared_ptr<SchedulerRuntime> runtime = weak.lock()) {
      all.forking.push_back(std::move(runtime));
    }
  }
  for (const auto& runtime : all.forking) {
    runtime->mutex_.lock();
    runtime->shared_.registry->lock_for_fork();
    runtime->shared_.in_flight->lock_for_fork();
    runtime->shared_.control->lock_for_fork();
    if (runtime->shared_.claims) runtime->shared_.claims->lock_for_fork();
  }
}

void SchedulerRuntime::after_fork_in_parent() NO_THREAD_SAFETY_ANALYSIS {
  LiveRuntimes& all = live();
  for (auto it = all.forking.rbegin(); it != all.forking.rend(); ++it) {
    SchedulerRuntime& runtime = **it;
    if (runtime.shared_.claims) runtime.shared_.claims->unlock_after_fork();
    runtime.shared_.control->unlock_after_fork();
    runtime.shared_.in_flight->unlock_after_fork();
    runtime.shared_.registry->unlock_after_fork();
    runtime.mutex_.unlock();
  }
  std::vector<std::shared_ptr<SchedulerRuntime>> forked = std::move(all.forking);
  all.forking.clear();
  all.mutex.unlock();
  // A runtime whose last holder this was is destroyed here, with no lock held.
}

void SchedulerRuntime::after_fork_in_child() NO_THREAD_SAFETY_ANALYSIS {
  note_forked_child();
  LiveRuntimes& all = live();
  for (const auto& runtime : all.forking) {
    SchedulerRuntime& r = *runtime;
    r.shared_.control->reset_in_forked_child();
    if (r.shared_.claims) r.shared_.claims->reset_in_forked_child();
    r.shared_.in_flight->reset_in_forked_child();
    r.shared_.registry->reset_in_forked_child();
    // Executions that ended before the fork count here too.
    book_posted(*r.shared_.registry, *r.shared_.in_flight);
    r.mutex_.reset_in_forked_child();
    r.loop_ended_cv_.reset_in_forked_child();
    // The loop's threads stayed in the parent.
    r.background_.forget_in_forked_child();
    if (r.hooks_) all.orphaned_hooks.push_back(std::move(r.hooks_));
    r.hooks_.reset();
    r.loop_ = Loop::kNone;
    r.foreground_thread_ = 0;
    r.collecting_ = false;
  }
  all.mutex.reset_in_forked_child();
  std::vector<std::shared_ptr<SchedulerRuntime>> forked = std::move(all.forking);
  all.forking.clear();
}

}  // namespace brisklet
