// The scheduler loop: run_loop starts a pool of named worker threads and a
// dispatch queue, then passes until a stop is requested: book timeouts,
// collect due jobs, book each due tick and dispatch the started ones, sleep
// until the next due time or deadline (at most 200 ms). It ends by closing
// the queue, letting the workers drain it and joining them.
// start_background_loop runs the same loop on a thread named "brisklet".
//
// Threads and locks: run_loop runs on the calling thread (the caller of
// Scheduler.run() with the interpreter lock released, or the background
// thread) and never takes the interpreter lock. It takes the registry mutex
// and, inside it only while booking a started tick, the in-flight mutex;
// otherwise each mutex alone.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "executor/threads.h"
#include "executor/worker.h"

namespace brisklet {

inline constexpr Duration kLongestLoopSleep = Duration::millis(200);

// How the loop starts threads; tests substitute one that refuses.
using ThreadSpawner = std::function<Result<NativeThread>(std::string_view name,
                                                         std::function<void()> body)>;

// "brisklet-worker-<index>" (the OS keeps its first 15 bytes).
std::string worker_thread_name(size_t index);

// Runs one loop on the calling thread until the stop flag is seen and every
// worker has been joined. `max_workers` must be at least 1. Errors:
// "failed to spawn scheduler worker thread: <os error>" (kInternal) when a
// worker cannot be created, after the ones created are shut down; an
// internal failure during the passes, after the pool is shut down. `hooks`
// must outlive the call.
Status run_loop(const ExecutorShared& shared, size_t max_workers, ExecutorHooks& hooks,
                const ThreadSpawner& spawn = NativeThread::start);

// Starts run_loop on a thread named "brisklet" that holds its own
// references to the shared objects and the hooks; its result is dropped.
// Error (kThreadStartFailed): "failed to start background thread: <os
// error>". Call from any thread; returns once the thread exists.
Result<NativeThread> start_background_loop(
    ExecutorShared shared, size_t max_workers, std::shared_ptr<ExecutorHooks> hooks,
    const ThreadSpawner& spawn = NativeThread::start);

}  // namespace brisklet
