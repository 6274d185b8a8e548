// How worker threads meet the interpreter: the hooks that give each worker
// one Python thread state for its whole life, the acquisition of the
// interpreter lock around each attempt, and the process-wide "interpreter
// is exiting" gate.
//
// Why the gate: once the interpreter starts finalising, a thread that is not
// already waiting for the interpreter lock must not start to: after
// finalisation its thread-state bookkeeping is gone. An atexit callback,
// registered when the module is first executed, closes the gate while every
// thread can still run; from then on workers book executions without calling
// Python, and a worker caught inside the interpreter is ended by the
// interpreter itself (a forced unwind, which brisklet's thread bodies let
// pass).
//
// Everything here runs on worker threads without any brisklet mutex held,
// except register_exit_gate(), which requires the interpreter lock.
#pragma once

#include <Python.h>

#include <memory>

#include "common/result.h"
#include "executor/worker.h"

namespace brisklet {

// Text booked for an execution that a worker could not run because the
// interpreter is exiting (nobody is left to read it, but it is never empty).
inline constexpr const char kInterpreterExitingMessage[] =
    "the Python interpreter is shutting down; the job was not called";

bool interpreter_exiting() noexcept;

// Requires the interpreter lock. Registers (once per process) the atexit
// callback that closes the gate. Returns false with an exception set.
bool register_exit_gate();

// The interpreter lock for one attempt on a worker. Not an RAII guard on
// purpose: taking the lock can end the thread by a forced unwind during
// finalisation, which must never start inside a destructor.
class WorkerGil {
 public:
  // Waits for the lock. False, without waiting, once the gate is closed.
  bool acquire();
  void release();

 private:
  PyGILState_STATE state_{};
  bool own_state_ = false;  // no long-lived thread state: PyGILState_* pair
};

// The hooks every loop started from Python uses; never destroyed.
std::shared_ptr<ExecutorHooks> python_worker_hooks();

}  // namespace brisklet
