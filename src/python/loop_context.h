// LoopContext: what one loop started from Python shares with its workers and
// with the executions they hand to event loops: the scheduler's core (where
// executions are booked), its job table (kept alive, with every callable in
// it, while anything of the loop runs), the application's event loop that
// was captured for coroutine jobs, and the dispatcher that hands coroutines to loops (brisklet._aio.Dispatcher, made
// on first need).
//
// Shared (std::shared_ptr) by the loop's hooks and by each handed-off
// execution. Made on a Python thread with the interpreter lock; its
// accessors and dispatcher() require the interpreter lock; it may be
// destroyed on any thread (its references then go to the deferred queue).
#pragma once

#include <Python.h>

#include <memory>

#include "executor/worker.h"
#include "python/py_ref.h"

namespace brisklet {

class LoopContext : public std::enable_shared_from_this<LoopContext> {
 public:
  // Takes new references to each object given (`app_loop` may be null).
  LoopContext(ExecutorShared shared, PyObject* jobs, PyObject* app_loop);
  ~LoopContext();
  LoopContext(const LoopContext&) = delete;
  LoopContext& operator=(const LoopContext&) = delete;

  const ExecutorShared& shared() const { return shared_; }
  // Borrowed; null once released after a fork (app_loop: or when there is
  // none).
  PyObject* jobs() const { return jobs_.get(); }
  PyObject* app_loop() const { return app_loop_.get(); }
  // The dispatcher, made on first call; null with an exception set on
  // failure.
  PyRef dispatcher();
  // Borrowed; null until dispatcher() made it.
  PyObject* dispatcher_if_made() const { return dispatcher_.get(); }

  // In a child made by fork(), with the interpreter lock: the loop stayed in
  // the parent (and with it the dispatcher's loop thread), so what it kept
  // alive is let go now.
  void release_in_forked_child();

 private:
  const ExecutorShared shared_;
  PyRef jobs_;
  PyRef app_loop_;
  PyRef dispatcher_;
};

// The context of the loop whose worker the calling thread is, or null. Set
// by the loop's hooks for the worker's whole life.
LoopContext* current_loop_context() noexcept;
void set_current_loop_context(LoopContext* context) noexcept;

}  // namespace brisklet
