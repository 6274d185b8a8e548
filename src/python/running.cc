#include "python/running.h"

#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "executor/runtime.h"
#include "python/binding.h"
#include "python/callback.h"
#include "python/claim_feed.h"
#include "python/convert.h"
#include "python/registration.h"
#include "python/scheduler_object.h"
#include "python/loop_hooks.h"
#include "python/worker_thread.h"

namespace brisklet {
namespace {

// How often run() on the main thread lets Python's signal handlers run.
constexpr Duration kSignalPollInterval = Duration::millis(100);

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
      if (PyRef raised = take_exception()) {
        // As if raised while the first was being handled.
        if (raised_) PyException_SetContext(raised.get(), raised_.release());
        raised_ = std::move(raised);
      }
      stop = true;
    }
    thread_ = PyEval_SaveThread();
    return stop;
  }

  // With the interpreter lock: raises what the handlers raised, if anything.
  bool raise_if_interrupted() {
    if (!raised_) return false;
    raise_exception(std::move(raised_));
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
  return token && token.get() == s.jobs.get();
}

// Whether the calling thread runs an event loop that this scheduler's
// awaitables use: blocking it until they finish would never end.
bool on_own_event_loop(const SchedulerObject& s) {
  PyRef loop = running_event_loop();
  if (loop.get() == Py_None) return false;
  if (std::shared_ptr<ExecutorHooks> hooks = s.runtime->running_hooks()) {
    if (static_cast<PythonLoopHooks&>(*hooks).context().app_loop() == loop.get()) return true;
  }
  bool found = false;
  s.runtime->shared().registry->visit_callbacks([&](Callback& callback) {
    found = found || static_cast<PyCallback&>(callback).loop() == loop.get();
  });
  return found;
}

// Cluster mode: the coordinator's thread, which asks the store what the
// loop's claim book needs, starts with the loop. False with an exception set.
bool start_coordinator(SchedulerObject& s) {
  const std::shared_ptr<ClaimBook>& book = s.runtime->shared().claims;
  if (!s.coordinator || !book) return true;
  PyRef feed = claim_feed_capsule(book);
  if (!feed) return false;
  return static_cast<bool>(
      PyRef::steal(PyObject_CallMethod(s.coordinator.get(), "_start", "O", feed.get())));
}

// Once the loop has ended: the book is closed (also one never opened), and
// the coordinator's thread, its leases and connections are let go. Leaves
// no exception set; a failure is reported as unraisable.
void stop_coordinator(SchedulerObject& s) {
  const std::shared_ptr<ClaimBook>& book = s.runtime->shared().claims;
  // Another loop of this scheduler (a run() refused beside it) still uses it.
  if (!s.coordinator || !book || s.runtime->running_hooks()) return;
  SettledRuns left;
  Py_BEGIN_ALLOW_THREADS
  left = book->close();
  Py_END_ALLOW_THREADS
  // Nothing is parked once the loop has ended; the close above only ends a
  // book that no loop opened.
  (void)left;
  SavedError saved;
  PyRef stopped = PyRef::steal(PyObject_CallMethod(s.coordinator.get(), "_stop", nullptr));
  if (!stopped) PyErr_WriteUnraisable(s.coordinator.get());
}

}  // namespace

PyObject* scheduler_run(PyObject* self, PyObject*) {
  return python_entry([&]() -> PyRef {
    SchedulerObject* s = as_scheduler(self);
    std::optional<bool> main = on_main_thread();
    if (!main) return {};
    if (!start_coordinator(*s)) return {};
    auto hooks = std::make_shared<PythonLoopHooks>(s->runtime->shared(), s->jobs.get(), nullptr);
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
    stop_coordinator(*s);
    if (watch && watch->raise_if_interrupted()) return {};
    if (PyRef interrupted = kept->take_interruption()) {
      raise_exception(std::move(interrupted));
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
    if (!start_coordinator(*s)) return {};
    auto hooks = std::make_shared<PythonLoopHooks>(
        s->runtime->shared(), s->jobs.get(), loop.get() == Py_None ? nullptr : loop.get());
    Status started = s->runtime->start_background(std::move(hooks));
    if (!started.ok()) {
      raise_error(started.error());
      return {};
    }
    return none();
  });
}

namespace {

constexpr const char* kShutdownKeywords[] = {"wait", "timeout"};
constexpr FunctionDescription kShutdown{.class_name = "Scheduler",
                                        .function_name = "shutdown",
                                        .positional = {},
                                        .keyword_only = kShutdownKeywords};

// shutdown(timeout=...) gave up waiting: the coroutines still awaiting are
// cancelled, and the plain calls still running are named in one warning.
void give_up_waiting(SchedulerObject& s, PyObject* timeout) {
  PyRef cancelled;
  if (std::shared_ptr<ExecutorHooks> hooks = s.runtime->running_hooks()) {
    if (PyObject* dispatcher = static_cast<PythonLoopHooks&>(*hooks).context().dispatcher_if_made()) {
      cancelled = PyRef::steal(PyObject_CallMethod(dispatcher, "cancel_awaiting", nullptr));
      if (!cancelled) PyErr_WriteUnraisable(dispatcher);
    }
  }
  const ExecutorShared& shared = s.runtime->shared();
  shared.registry->deliver_events();
  PyRef left = PyRef::steal(PyList_New(0));
  if (!left) {
    PyErr_Clear();
    return;
  }
  for (const auto& [execution, job_id] : shared.in_flight->running()) {
    PyRef number = PyRef::steal(PyLong_FromUnsignedLongLong(execution));
    if (!number) break;
    if (cancelled) {
      const int handed_off = PySequence_Contains(cancelled.get(), number.get());
      if (handed_off != 0) {
        PyErr_Clear();
        continue;
      }
    }
    auto job = shared.registry->snapshot_one(job_id);
    PyRef entry = PyRef::steal(Py_BuildValue(
        "(s#s#)", job ? job->first.name.data() : "?",
        static_cast<Py_ssize_t>(job ? job->first.name.size() : 1), job_id.data(),
        static_cast<Py_ssize_t>(job_id.size())));
    if (!entry || PyList_Append(left.get(), entry.get()) != 0) break;
  }
  PyErr_Clear();
  if (PyList_Size(left.get()) == 0) return;
  PyRef args = PyRef::steal(PyTuple_Pack(2, timeout, left.get()));
  PyRef done = args ? call_helper("_report", "left_running", args.get()) : PyRef();
  if (!done) PyErr_Clear();
}

}  // namespace

PyObject* scheduler_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return python_entry([&]() -> PyRef {
    SchedulerObject* s = as_scheduler(self);
    PyObject* slots[2] = {};
    if (!bind_vector_call(kShutdown, args, nargs, kwnames, slots)) return {};
    bool wait = true;
    if (slots[0] != nullptr) {
      const int truth = PyObject_IsTrue(slots[0]);
      if (truth < 0) return {};
      wait = truth == 1;
    }
    std::optional<Duration> limit;
    PyObject* timeout = slots[1] != nullptr && slots[1] != Py_None ? slots[1] : nullptr;
    if (timeout != nullptr) {
      std::optional<double> seconds = convert_double(timeout, "timeout");
      if (!seconds) return {};
      if (std::isnan(*seconds) || *seconds < 0) {
        PyErr_SetString(PyExc_ValueError,
                        "timeout must be a non-negative number of seconds, or None to "
                        "wait for as long as the running jobs take");
        return {};
      }
      limit = duration_from_seconds(*seconds);
    }
    // From inside one of its own jobs, or from the thread of an event loop
    // its awaitables need, waiting for the running jobs would wait for the
    // caller: signal only. (A worker or the thread inside run() is told
    // apart by the runtime itself.)
    if (inside_own_job(*s) || on_own_event_loop(*s)) {
      s->runtime->shared().control->request_stop();
      return none();
    }
    if (std::shared_ptr<ExecutorHooks> hooks = s->runtime->running_hooks()) {
      static_cast<PythonLoopHooks&>(*hooks).note_stopper();
    }
    Status ended = Ok{};
    bool gave_up = false;
    Py_BEGIN_ALLOW_THREADS ended = s->runtime->shutdown(wait, limit, &gave_up);
    Py_END_ALLOW_THREADS if (gave_up) give_up_waiting(*s, timeout);
    // With the loop still going, its coordinator ends with it on its own.
    if (wait && !gave_up) stop_coordinator(*s);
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
