// How worker threads meet the interpreter: the hooks of one loop started
// from Python, which give each worker one Python thread state for its whole
// life and a Python-visible thread name, hold the interpreter lock for each
// of a worker's batches, keep the scheduler's job table alive while the
// workers run, carry the event loop captured for awaitable jobs and the
// dispatcher that hands coroutines to loops (made on first need, closed when
// the loop ends), and report timeouts through logging.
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

class PythonLoopHooks final : public ExecutorHooks,
                              public std::enable_shared_from_this<PythonLoopHooks> {
 public:
  // Requires the interpreter lock. Takes new references to `jobs` (the
  // scheduler's job table: kept alive, with every callable in it, while any
  // worker of the loop runs), to `app_loop` (the application's event loop
  // for awaitables, or null) and to `coordinator` (the cluster's, or null).
  // `shared`: the scheduler's, where handed-over executions are booked.
  PythonLoopHooks(ExecutorShared shared, PyObject* jobs, PyObject* app_loop,
                  PyObject* coordinator);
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

  const ExecutorShared& shared() const { return shared_; }
  // Requires the interpreter lock. The loop's brisklet._aio.Dispatcher,
  // made on first call; null with an exception set on failure.
  PyRef dispatcher();
  // Requires the interpreter lock. Whether the calling thread is one that a
  // loop running this scheduler's coroutines may wait on (see
  // Dispatcher.waits_on_caller).
  bool coroutines_wait_on_caller();
  // Requires the interpreter lock. What interrupted the wait for coroutines
  // as the loop ended (KeyboardInterrupt), once; null when nothing did.
  PyRef take_interruption();

  // Borrowed; valid while the hooks live (null once released after a fork).
  PyObject* jobs() const { return jobs_; }
  PyObject* app_loop() const { return app_loop_; }
  PyObject* coordinator() const { return coordinator_; }
  // Requires the interpreter lock. The dispatcher if one was made (borrowed).
  PyObject* made_dispatcher() const { return dispatcher_; }

  // In a child made by fork(), with the interpreter lock: the loop stayed in
  // the parent, so what it kept alive is let go now.
  void release_in_forked_child();

 private:
  const ExecutorShared shared_;
  // Set under the interpreter lock; read by the loop thread once every
  // worker ended.
  PyObject* jobs_;         // strong
  PyObject* app_loop_;     // strong, or null
  PyObject* coordinator_;  // strong, or null
  PyObject* dispatcher_ = nullptr;    // strong, or null until needed
  PyObject* interruption_ = nullptr;  // strong, or null
};

// The hooks of the loop whose worker the calling thread is, or null.
PythonLoopHooks* current_loop_hooks();
std::shared_ptr<PythonLoopHooks> current_loop_hooks_shared();

// Whether the calling worker holds the interpreter lock for its batch.
bool worker_holds_interpreter() noexcept;

// Requires the interpreter lock. Reports the timeouts the loop queued.
void drain_deferred_reports() noexcept;

// Around fork(), on the forking thread, like the deferred releases.
void lock_deferred_reports_for_fork();
void unlock_deferred_reports_after_fork();
void reset_deferred_reports_in_forked_child();

// The interpreter lock for one batch on a worker. Not an RAII guard on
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
