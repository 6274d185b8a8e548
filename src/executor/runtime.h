// SchedulerRuntime: the loops of one Scheduler. At most one loop runs at a
// time, in the foreground (run(), on the caller's thread) or in the
// background (start_background(), on a thread named "brisklet"); shutdown()
// stops it and, unless called from the scheduler's own threads, waits until
// it and its running callbacks have finished.
//
// Shared (std::shared_ptr) by the Scheduler object and its background
// loop's thread, so a loop left running by a dropped Scheduler keeps it.
// Every live runtime is also known to the process's fork handlers: around
// fork() the forking thread holds each runtime's mutexes (runtime, then
// registry, in-flight table and stop control, the order of docs/locks.md)
// so that no other thread is half-way through a change, and in the child
// every runtime is stopped: no loop, no workers, no execution in flight,
// `running` 0, fresh mutexes, jobs and counters kept.
//
// Any thread may call any method. None calls into Python; call run(),
// shutdown() and wait_until_stopped() without the interpreter lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"
#include "executor/loop.h"
#include "executor/worker.h"
#include "platform/thread.h"

namespace brisklet {

class SchedulerRuntime : public std::enable_shared_from_this<SchedulerRuntime> {
 public:
  // A runtime with no loop; `max_workers` is at least 1.
  static std::shared_ptr<SchedulerRuntime> create(ExecutorShared shared,
                                                  size_t max_workers);
  ~SchedulerRuntime();
  SchedulerRuntime(const SchedulerRuntime&) = delete;
  SchedulerRuntime& operator=(const SchedulerRuntime&) = delete;

  const ExecutorShared& shared() const { return shared_; }
  size_t max_workers() const { return max_workers_; }

  // Runs a loop on the calling thread until it stops (see run_loop for
  // `watch`). Refused with kAlreadyRunning while another loop of this
  // scheduler runs. Once a stop was requested, returns at once.
  Status run(std::shared_ptr<ExecutorHooks> hooks, LoopWatch* watch = nullptr)
      EXCLUDES(mutex_);
  // Starts a loop on a thread of its own and returns once the thread
  // exists. Refused with kAlreadyRunning while another loop runs, or while
  // a background loop that ended by itself (a failure) has not been
  // collected by shutdown(); a thread the system refuses is
  // kThreadStartFailed. Once a stop was requested, starts nothing.
  Status start_background(std::shared_ptr<ExecutorHooks> hooks,
                          ThreadSpawner spawn = NativeThread::start,
                          LoopFailureReporter report = report_loop_failure_on_stderr)
      EXCLUDES(mutex_);
  // Requests a stop (final: no loop of this scheduler dispatches again), then
  // waits for the running loop to end with its callbacks, except when called
  // from this scheduler's own threads (a worker, or the thread inside run(),
  // where a signal handler may call it), where waiting would wait for the
  // caller itself. Returns how a background loop it collected ended.
  Status shutdown() EXCLUDES(mutex_) { return shutdown(true, std::nullopt, nullptr); }
  // The same, bounded: with `wait` false it requests the stop and returns at
  // once; with a `limit` it waits at most that long for the loop to end,
  // and when the loop is still running then, sets `gave_up` (when given)
  // and returns, leaving the loop to end on its own (a later shutdown()
  // still collects it).
  Status shutdown(bool wait, std::optional<Duration> limit, bool* gave_up)
      EXCLUDES(mutex_);
  // Whether the calling thread is one of this scheduler's worker threads or
  // the thread running its foreground loop.
  bool on_own_thread() const EXCLUDES(mutex_);
  // Drops the background loop's handle without stopping or waiting for it
  // (the Scheduler object is going away).
  void detach_background() EXCLUDES(mutex_);
  // The hooks of the loop that runs now, if one does.
  std::shared_ptr<ExecutorHooks> running_hooks() const EXCLUDES(mutex_);
  // Books the outcomes workers posted and have not booked yet (a batch
  // books its outcomes when it ends, after its last job), so that what is
  // read next is up to date.
  void book_posted_outcomes() EXCLUDES(mutex_);

  // The hooks of every loop that was running when the process forked, once,
  // in the child (so the embedding can release what they held); empty in
  // any other process.
  static std::vector<std::shared_ptr<ExecutorHooks>> take_hooks_orphaned_by_fork();

 private:
  enum class Loop { kNone, kForeground, kBackground };

  SchedulerRuntime(ExecutorShared shared, size_t max_workers);
  // Why a new loop may not start now, if it may not; `stopped` is whether
  // a stop was requested (read before the mutex: the control mutex is
  // taken alone).
  std::optional<Error> refusal(bool stopped) const REQUIRES(mutex_);
  void loop_ended() EXCLUDES(mutex_);

  // Around fork(); see the header comment.
  static void prepare_fork();
  static void after_fork_in_parent();
  static void after_fork_in_child();

  // Constant after construction.
  const ExecutorShared shared_;
  const size_t max_workers_;

  // Taken alone, or first among the runtime's mutexes by the fork handlers.
  mutable Mutex mutex_;
  CondVar loop_ended_cv_;  // waits on mutex_: a loop ended
  Loop loop_ GUARDED_BY(mutex_) = Loop::kNone;
  // The thread inside run() while it runs.
  uint64_t foreground_thread_ GUARDED_BY(mutex_) = 0;
  // A background loop until shutdown() collects it (also after it ended).
  BackgroundLoop background_ GUARDED_BY(mutex_);
  bool collecting_ GUARDED_BY(mutex_) = false;  // a shutdown() joins it now
  // The running loop's hooks, kept so that a fork can hand them over.
  std::shared_ptr<ExecutorHooks> hooks_ GUARDED_BY(mutex_);
};

}  // namespace brisklet
