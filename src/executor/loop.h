// The scheduler loop: run_loop starts a pool of named worker threads and a
// dispatch queue, then passes until a stop is requested: book timeouts,
// collect due jobs, book each due tick and dispatch the started ones, sleep
// until the next due time or deadline (at most 200 ms). It ends by closing
// the queue, letting the workers drain it and joining them, then lets the
// hooks finish what was taken over (ExecutorHooks::on_loop_end).
// BackgroundLoop runs the same loop on a thread named "brisklet" and keeps
// its result for whoever stops it.
//
// Threads and locks: run_loop runs on the calling thread (the caller of
// Scheduler.run() with the interpreter lock released, or the background
// thread) and never takes the interpreter lock. It takes the registry mutex
// and, inside it only while booking a started tick, the in-flight mutex;
// otherwise each mutex alone (docs/locks.md).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "executor/worker.h"
#include "platform/thread.h"

namespace brisklet {

inline constexpr Duration kLongestLoopSleep = Duration::millis(200);

// How the loop starts threads; tests substitute one that refuses.
using ThreadSpawner = std::function<Result<NativeThread>(std::string_view name,
                                                         std::function<void()> body)>;

// "brisklet-worker-<index>" (the OS keeps its first 15 bytes).
std::string worker_thread_name(size_t index);

// Lets the caller of run_loop act between passes: run() on the main thread
// lets Python's signal handlers run there. Called on the loop thread with no
// brisklet mutex held.
class LoopWatch {
 public:
  virtual ~LoopWatch() = default;
  // The longest the loop goes without calling poll().
  virtual Duration interval() const = 0;
  // Called at every wake of the loop, and every interval while the loop
  // waits for its workers to finish. True asks the loop to stop: the first
  // time as shutdown() would (no new dispatch, running callbacks waited
  // for); while it already waits for its workers, to stop waiting for them.
  virtual bool poll() = 0;
};

// Runs one loop on the calling thread until the stop flag is seen and every
// worker has ended. `max_workers` must be at least 1. Every worker holds its
// own references to `shared` and `hooks`. Errors: "failed to spawn scheduler
// worker thread: <os error>" (kThreadStartFailed) when a worker cannot be
// created, after the ones created are shut down; an internal failure during
// the passes, after the pool is shut down. With a `watch`, it is polled as
// LoopWatch says; a second request to stop while the workers drain returns
// at once and leaves them to finish alone. When the loop finds itself in a
// child made by fork(), it returns at once, touching nothing it copied.
Status run_loop(const ExecutorShared& shared, size_t max_workers,
                std::shared_ptr<ExecutorHooks> hooks,
                const ThreadSpawner& spawn = NativeThread::start,
                LoopWatch* watch = nullptr);

// Told once, on the background thread, when a background loop ends by a
// failure; by default a line on standard error.
using LoopFailureReporter = std::function<void(const Error&)>;
void report_loop_failure_on_stderr(const Error& error);

// A loop running on a thread of its own, named "brisklet". The thread holds
// its own references to the shared objects and the hooks, so the loop goes
// on when the handle is dropped (the thread is then detached). Its result
// is never lost: a failure is reported the moment the loop ends, and join()
// returns it. The handle belongs to one owner at a time.
class BackgroundLoop {
 public:
  BackgroundLoop() = default;

  // Starts run_loop on the new thread; `spawn` starts that thread and the
  // loop's workers. The thread holds `keep_alive` until it ends. Error
  // (kThreadStartFailed): "failed to start background thread: <os error>".
  // Returns once the thread exists.
  static Result<BackgroundLoop> start(
      ExecutorShared shared, size_t max_workers, std::shared_ptr<ExecutorHooks> hooks,
      ThreadSpawner spawn = NativeThread::start,
      LoopFailureReporter report = report_loop_failure_on_stderr,
      std::shared_ptr<const void> keep_alive = nullptr);

  bool joinable() const { return thread_.joinable(); }
  // Whether the loop has ended (its thread may still be finishing).
  bool ended() const;
  // Waits for the loop to end and returns how it ended: its own failure, or
  // the failure to wait for it. Call without the interpreter lock.
  Status join();
  // In a child made by fork(): the thread stayed in the parent.
  void forget_in_forked_child() { thread_.forget_in_forked_child(); }

 private:
  // Shared by the handle and the loop's thread.
  struct Outcome {
    // Set by the loop thread once the loop has returned.
    std::atomic<bool> ended{false};
    // How the loop failed, if it did: written by the loop thread before
    // `ended`, read after the join.
    std::optional<Error> failure;
  };

  NativeThread thread_;
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace brisklet
