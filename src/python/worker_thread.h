// A worker thread as the interpreter sees it: one Python thread state for
// the worker's whole life (and a Python-visible thread name), the
// interpreter lock held for each of the worker's batches, the timeouts
// waiting to be reported through logging, and the helpers in brisklet's
// Python modules that workers call.
//
// Threads and locks: begin/end_worker_thread and the batch lock run on the
// worker named, without the interpreter lock on entry and with no brisklet
// mutex held; they take the interpreter lock themselves, never while holding
// a mutex. The report queue's mutex is taken alone and never held while
// Python runs.
#pragma once

#include <Python.h>

#include <string_view>
#include <vector>

#include "executor/worker.h"
#include "python/py_ref.h"
#include "registry/registry.h"

namespace brisklet {

// Text booked for an execution that a worker could not run because the
// interpreter is exiting (nobody is left to read it, but it is never empty).
inline constexpr const char kInterpreterExitingMessage[] =
    "the Python interpreter is shutting down; the job was not called";

// First and last thing on each worker thread (unless the interpreter exits
// meanwhile): makes and drops the worker's thread state, and tells
// brisklet._report the thread's name and end.
void begin_worker_thread(std::string_view name);
void end_worker_thread();

// The interpreter lock for the worker's batch: taken (waiting for it) unless
// the interpreter no longer lets jobs in, then held until release; both are
// no-ops when there is nothing to do.
void hold_interpreter_for_batch();
void release_batch_interpreter();
// Whether the calling worker holds the interpreter lock for its batch.
bool worker_holds_interpreter() noexcept;

// The interpreter lock for one call on a worker outside a batch. Not an RAII
// guard on purpose: taking the lock can end the thread by a forced unwind
// during finalisation, which must never start inside a destructor.
class WorkerGil {
 public:
  // Waits for the lock. False once the gate is closed (then without the
  // lock).
  bool acquire();
  void release();

 private:
  void give_back();

  PyGILState_STATE state_{};
  bool own_state_ = false;  // no long-lived thread state: PyGILState_* pair
};

// Timeouts to report through logging: queued from any thread without the
// interpreter lock, reported by drain_deferred_reports (which requires it)
// or by the pending call.
void queue_timeout_reports(const std::vector<TimeoutBooking>& booked);
void drain_deferred_reports() noexcept;
// Hooks that do only that: for booking outside a loop's own hooks.
ExecutorHooks& timeout_reporter();

// Around fork(), on the forking thread, like the deferred releases.
void lock_deferred_reports_for_fork();
void unlock_deferred_reports_after_fork();
void reset_deferred_reports_in_forked_child();

// Requires the interpreter lock. `brisklet.<module>.<function>(*args)`;
// null with an exception set on failure.
PyRef call_helper(const char* module, const char* function, PyObject* args);

// Requires the interpreter lock; called as a Scheduler is made, before any
// of its workers exists. Makes on this thread the imports a worker would
// otherwise make on its first failure report: a fork in the middle of a
// worker's import would leave the child that module's lock held forever
// (brisklet._report.prepare). False with an exception set on failure.
bool prepare_worker_imports();

}  // namespace brisklet
