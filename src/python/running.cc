#include "python/running.h"

#include <exception>
#include <utility>

#include "executor/loop.h"
#include "platform/forced_unwind.h"
#include "python/binding.h"
#include "python/scheduler.h"
#include "python/worker_runtime.h"

namespace brisklet {
namespace {

SchedulerObject* as_scheduler(PyObject* self) {
  return reinterpret_cast<SchedulerObject*>(self);
}

ExecutorShared shared_of(const SchedulerObject& s) {
  return ExecutorShared{s.core.registry, s.core.in_flight, s.core.counter, s.control};
}

PyRef none() { return PyRef::borrow(Py_None); }

}  // namespace

PyObject* scheduler_run(PyObject* self, PyObject*) {
  return python_entry([&]() -> PyRef {
    SchedulerObject* s = as_scheduler(self);
    ExecutorShared shared = shared_of(*s);
    std::shared_ptr<ExecutorHooks> hooks = python_worker_hooks();
    Status status = Ok{};
    // The loop never touches Python; the caller's reference keeps the
    // Scheduler alive meanwhile. Signals are not looked at until it returns.
    Py_BEGIN_ALLOW_THREADS try {
      status = run_loop(shared, s->max_workers, *hooks);
    } catch (const ForcedUnwind&) {
      throw;
    } catch (const std::exception& e) {
      status = internal_error(e.what());
    } catch (...) {
      status = internal_error("unexpected C++ exception in the scheduler loop");
    }
    Py_END_ALLOW_THREADS if (!status.ok()) {
      raise_error(status.error());
      return {};
    }
    return none();
  });
}

PyObject* scheduler_start_background(PyObject* self, PyObject*) {
  return python_entry([&]() -> PyRef {
    SchedulerObject* s = as_scheduler(self);
    // Held from the check to the store, so two callers cannot both start.
    MutexLock lock(s->background_mutex);
    if (s->background.joinable()) {
      raise_error(Error{ErrorKind::kAlreadyRunning,
                        "scheduler is already running in the background"});
      return {};
    }
    Result<BackgroundLoop> loop =
        BackgroundLoop::start(shared_of(*s), s->max_workers, python_worker_hooks());
    if (!loop.ok()) {
      raise_error(loop.error());
      return {};
    }
    s->background = std::move(loop).value();
    return none();
  });
}

PyObject* scheduler_shutdown(PyObject* self, PyObject*) {
  return python_entry([&]() -> PyRef {
    SchedulerObject* s = as_scheduler(self);
    s->control->request_stop();
    // Called from one of this scheduler's own job callbacks: the loop's
    // drain waits for this very callback, so waiting for the loop here
    // would never end. Leave the handle for a later shutdown() to join.
    if (on_worker_thread_of(*s->control)) return none();

    BackgroundLoop loop;
    {
      MutexLock lock(s->background_mutex);
      loop = std::move(s->background);
    }
    if (!loop.joinable()) return none();
    Status ended = Ok{};
    Py_BEGIN_ALLOW_THREADS ended = loop.join();
    Py_END_ALLOW_THREADS
        // A loop that ended by a failure (a worker that could not be started,
        // say) was reported on standard error when it happened; its failure is
        // raised here too, so that the program learns its jobs stopped running.
        if (!ended.ok()) {
      raise_error(ended.error());
      return {};
    }
    return none();
  });
}

}  // namespace brisklet
