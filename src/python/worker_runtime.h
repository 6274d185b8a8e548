// How worker threads meet the interpreter: the hooks of one loop started
// from Python, which give each worker one Python thread state for its whole
// life and a Python-visible thread name, keep the scheduler's job table
// alive while the workers run, carry the event loop captured for awaitable
// jobs, and report timeouts through logging; and the acquisition of the
// interpreter lock around each attempt.
//
// Threads and locks: the hooks' methods run on the threads the executor
// names (workers, the loop thread) without the interpreter lock and with no
// brisklet mutex held; they take the interpreter lock themselves where they
// call Python, never while holding a mutex. Objects are created on a Python
// thread with the interpreter lock held and may be destroyed on any thread
// (their references are released through the deferred queue).
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "executor/worker.h"
#include "python/py_ref.h"

namespace brisklet {

// Text booked for an execution that a worker could not run because the
// interpreter is exiting (nobody is left to read it, but it is never empty).
inline constexpr const char kInterpreterExitingMessage[] =
    "the Python interpreter is shutting down; the job was not called";

class PythonLoopHooks final : public ExecutorHooks {
 public:
  // Requires the interpreter lock. Takes new references to `jobs` (the
  // scheduler's job table: kept alive, with every callable in it, while any
  // worker of the loop runs), to `app_loop` (the application's event loop
  // for awaitables, or null) and to `coordinator` (the cluster's, or null).
  PythonLoopHooks(PyObject* jobs, PyObject* app_loop, PyObject* coordinator);
  ~PythonLoopHooks() override;
  PythonLoopHooks(const PythonLoopHooks&) = delete;
  PythonLoopHooks& operator=(const PythonLoopHooks&) = delete;

  Status on_worker_start(std::string_view name) override;
  void on_worker_exit() override;
  void after_execution() override;
  void on_timed_out(const std::vector<TimeoutBooking>& booked) override;

  // Borrowed; valid while the hooks live (null once released after a fork).
  PyObject* jobs() const { return jobs_; }
  PyObject* app_loop() const { return app_loop_; }
  PyObject* coordinator() const { return coordinator_; }

  // In a child made by fork(), with the interpreter lock: the loop stayed in
  // the parent, so what it kept alive is let go now.
  void release_in_forked_child();

 private:
  PyObject* jobs_;         // strong
  PyObject* app_loop_;     // strong, or null
  PyObject* coordinator_;  // strong, or null
};

// The hooks of the loop whose worker the calling thread is, or null.
PythonLoopHooks* current_loop_hooks();

// Requires the interpreter lock. Reports the timeouts the loop queued.
void drain_deferred_reports() noexcept;

// Around fork(), on the forking thread, like the deferred releases.
void lock_deferred_reports_for_fork();
void unlock_deferred_reports_after_fork();
void reset_deferred_reports_in_forked_child();

// The interpreter lock for one attempt on a worker. Not an RAII guard on
// purpose: taking the lock can end the thread by a forced unwind during
// finalisation, which must never start inside a destructor.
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

// Requires the interpreter lock. `brisklet.<module>.<function>(*args)`,
// with the function looked up once per process; null with an exception set
// on failure.
PyRef call_helper(const char* module, const char* function, PyObject* args);

// Requires the interpreter lock; called as a Scheduler is made, before any
// of its workers exists. Makes on this thread the imports a worker would
// otherwise make on its first failure report: a fork in the middle of a
// worker's import would leave the child that module's lock held forever
// (brisklet._report.prepare). False with an exception set on failure.
bool prepare_worker_imports();

}  // namespace brisklet
