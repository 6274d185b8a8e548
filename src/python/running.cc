#include "python/running.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "executor/runtime.h"
#include "python/binding.h"
#include "python/callback.h"
#include "python/registration.h"
#include "python/scheduler.h"
#include "python/worker_runtime.h"

namespace brisklet {
namespace {

// How often run() on the main thread lets Python's signal handlers run.
constexpr Duration kSignalPollInterval = Duration::millis(100);

SchedulerObject* as_scheduler(PyObject* self) {
  return reinterpret_cast<SchedulerObject*>(self);
}

PyRef none() { return PyRef::borrow(Py_None); }

// Whether the calling thread is the interpreter's main thread, the one that
// runs signal handlers. Null with an exception set on failure.
std::optional<bool> on_main_thread() {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  PyRef main =
      threading
          ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
          : PyRef();
  PyRef ident =
      main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
  if (!ident) return std::nullopt;
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) return std::nullopt;
  return main_ident == PyThread_get_thread_ident();
}

// run() on the main thread: at each wake of the loop (at least every
// kSignalPollInterval) the thread takes the interpreter lock back and lets
// Python run its signal handlers. A handler that raises (Ctrl-C's
// KeyboardInterrupt) stops the loop as shutdown() would; one that raises
// while the loop waits for its running callbacks stops the wait. run()
// raises the last of them, chained to the earlier ones. Lives on run()'s
// stack; poll() runs on that same thread, without the interpreter lock and
// with no brisklet mutex held.
class SignalWatch final : public LoopWatch {
 public:
  explicit SignalWatch(PyThreadState* thread) : thread_(thread) {}

  Duration interval() const override { return kSignalPollInterval; }

  bool poll() override {
    PyEval_RestoreThread(thread_);
    drain_deferred_releases();
    drain_deferred_reports();
    bool stop = false;
    if (PyErr_CheckSignals() != 0) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_NormalizeException(&type, &value, &traceback);
      PyRef owned_type = PyRef::steal(type);
      PyRef owned_traceback = PyRef::steal(traceback);
      if (value != nullptr) {
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        // As if raised while the first was being handled.
        if (raised_) PyException_SetContext(value, raised_.release());
        raised_ = PyRef::steal(value);
      }
      stop = true;
    }
    thread_ = PyEval_SaveThread();
    return stop;
  }

  // With the interpreter lock: raises what the handlers raised, if anything.
  bool raise_if_interrupted() {
    if (!raised_) return false;
    PyObject* value = raised_.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_IncRef(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
    return true;
  }

 private:
  PyThreadState* thread_;
  PyRef raised_;  // released with the interpreter lock held (run()'s frame)
};

// Whether the calling code runs inside one of this scheduler's own
// awaitable jobs (in the coroutine, or in a thread it started with
// asyncio.to_thread): the context carries the scheduler's job table.
bool inside_own_job(const SchedulerObject& s) {
  PyRef name = PyRef::steal(PyUnicode_FromString("brisklet._aio"));
  PyRef aio = name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef();
  PyRef token =
      aio ? PyRef::steal(PyObject_CallMethod(aio.get(), "current_token", nullptr))
          : PyRef();
  PyErr_Clear();
  return token && token.get() == s.jobs;
}

// Whether the calling thread runs an event loop that this scheduler's
// awaitables use: blocking it until they finish would never end.
bool on_own_event_loop(const SchedulerObject& s) {
  PyRef loop = running_event_loop();
  if (loop.get() == Py_None) return false;
  if (std::shared_ptr<ExecutorHooks> hooks = s.runtime->running_hooks()) {
    if (static_cast<PythonLoopHooks&>(*hooks).app_loop() == loop.get()) return true;
  }
  bool found = false;
  s.runtime->shared().registry->visit_callbacks([&](Callback& callback) {
    found = found || static_cast<PyCallback&>(callback).loop() == loop.get();
  });
  return found;
}

// Whether the calling thread is one that an event loop running this
// scheduler's coroutines may be waiting on (loop.run_in_executor(None,
// scheduler.shutdown) from a coroutine job): waiting for those coroutines
// would wait for the caller.
bool waited_on_by_coroutines(const SchedulerObject& s) {
  std::shared_ptr<ExecutorHooks> hooks = s.runtime->running_hooks();
  return hooks && static_cast<PythonLoopHooks&>(*hooks).coroutines_wait_on_caller();
}

}  // namespace

PyObject* scheduler_run(PyObject* self, PyObject*) {
  return python_entry([&]() -> PyRef {
    SchedulerObject* s = as_scheduler(self);
    std::optional<bool> main = on_main_thread();
    if (!main) return {};
    auto hooks = std::make_shared<PythonLoopHooks>(s->runtime->shared(), s->jobs, nullptr,
                                                   s->coordinator);
    std::shared_ptr<PythonLoopHooks> kept = hooks;
    Status status = Ok{};
    // The loop never touches Python (but for the signal watch, which takes
    // the interpreter lock itself); the caller's reference keeps the
    // Scheduler alive meanwhile.
    PyThreadState* thread = PyEval_SaveThread();
    std::optional<SignalWatch> watch;
    if (*main) watch.emplace(thread);
    try {
      status = s->runtime->run(std::move(hooks), watch ? &*watch : nullptr);
    } catch (const std::exception& e) {
      status = internal_error(e.what());
    }
    PyEval_RestoreThread(thread);
    if (watch && watch->raise_if_interrupted()) return {};
    if (PyRef interrupted = kept->take_interruption()) {
      PyObject* value = interrupted.release();
      PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
      Py_IncRef(type);
      PyErr_Restore(type, value, PyException_GetTraceback(value));
      return {};
    }
    if (!status.ok()) {
      raise_error(status.error());
      return {};
    }
    return none();
  });
}

PyObject* scheduler_start_background(PyObject* self, PyObject*) {
  return python_entry([&]() -> PyRef {
    SchedulerObject* s = as_scheduler(self);
    // Called inside a running event loop (an application's startup), the
    // awaitables of jobs registered outside any loop run on that loop.
    PyRef loop = running_event_loop();
    auto hooks = std::make_shared<PythonLoopHooks>(
        s->runtime->shared(), s->jobs, loop.get() == Py_None ? nullptr : loop.get(),
        s->coordinator);
    Status started = s->runtime->start_background(std::move(hooks));
    if (!started.ok()) {
      raise_error(started.error());
      return {};
    }
    return none();
  });
}

PyObject* scheduler_shutdown(PyObject* self, PyObject*) {
  return python_entry([&]() -> PyRef {
    SchedulerObject* s = as_scheduler(self);
    // From inside one of its own jobs, from the thread of an event loop its
    // awaitables need, or from a thread such a loop waits on, waiting for the
    // running jobs would wait for the caller: signal only. (A worker or the thread inside run() is told
    // apart by the runtime itself.)
    if (inside_own_job(*s) || on_own_event_loop(*s) || waited_on_by_coroutines(*s)) {
      s->runtime->shared().control->request_stop();
      return none();
    }
    Status ended = Ok{};
    Py_BEGIN_ALLOW_THREADS ended = s->runtime->shutdown();
    Py_END_ALLOW_THREADS
        // A background loop that ended by a failure (a worker that could not be
        // started, say) was reported on standard error when it happened; its
        // failure is raised here too, so that the program learns its jobs
        // stopped running.
        if (!ended.ok()) {
      raise_error(ended.error());
      return {};
    }
    return none();
  });
}

}  // namespace brisklet
