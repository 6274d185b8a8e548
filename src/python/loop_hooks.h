// PythonLoopHooks: the executor's hooks for one loop started from Python.
// They give each worker its Python thread state and its loop's context for
// the worker's whole life, hold the interpreter lock for each of a worker's
// batches and hand over, as the batch closes, the coroutines the worker
// queued; they report timeouts through logging, and when the loop ends they
// close the context's dispatcher (coroutines on the application's loop are
// waited for, those on the scheduler's own loop cancelled).
//
// Threads and locks: the hooks' methods run on the threads the executor
// names (workers, the loop thread) without the interpreter lock and with no
// brisklet mutex held; they take the interpreter lock themselves where they
// call Python, never while holding a mutex. Made on a Python thread with the
// interpreter lock; may be destroyed on any thread.
#pragma once

#include <Python.h>

#include <memory>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "executor/worker.h"
#include "python/loop_context.h"
#include "python/py_ref.h"

namespace brisklet {

class PythonLoopHooks final : public ExecutorHooks {
 public:
  // Requires the interpreter lock; see LoopContext for the arguments.
  PythonLoopHooks(ExecutorShared shared, PyObject* jobs, PyObject* app_loop);
  ~PythonLoopHooks() override;
  PythonLoopHooks(const PythonLoopHooks&) = delete;
  PythonLoopHooks& operator=(const PythonLoopHooks&) = delete;

  Status on_worker_start(std::string_view name) override;
  void on_worker_exit() override;
  void open_batch() override;
  void close_batch() override;
  void after_execution() override;
  void on_timed_out(const std::vector<TimeoutBooking>& booked) override;
  void on_loop_end() override;

  LoopContext& context() const { return *context_; }

  // Requires the interpreter lock; called by shutdown() before it waits. A
  // coroutine of this loop that awaits the calling thread's work (the
  // shutdown() of loop.run_in_executor) is then not waited for (see
  // Dispatcher.note_stopper).
  void note_stopper();
  // Requires the interpreter lock. What interrupted the wait for coroutines
  // as the loop ended (KeyboardInterrupt), once; null when nothing did.
  PyRef take_interruption();

 private:
  const std::shared_ptr<LoopContext> context_;
  // Set by the loop thread in on_loop_end, taken by run() on the same thread
  // after the loop returned; both with the interpreter lock.
  PyRef interruption_;
};

}  // namespace brisklet
