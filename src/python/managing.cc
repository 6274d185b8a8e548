/*
 * Python methods of Scheduler that manage jobs one at a time (pause, resume, run now, reschedule,
 * get, one-off `at()`) and its outcome listeners. Each method binds its arguments against a
 * FunctionDescription through bind_vector_call, converts them, calls the scheduler's JobRegistry
 * and runs its body inside python_entry. An unknown id becomes a kNoSuchJob error. Resume,
 * run-now, reschedule and a successful `at()` nudge the scheduler's loop so the new due time is
 * noticed without waiting for the loop's next wake. The listeners object and its EventQueue are
 * made together on the first add_listener; add and remove keep the registry's listening flag in
 * step with whether any listener is left.
 */
#include "python/managing.h"

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cron/cron.h"
#include "interval/interval.h"
#include "python/binding.h"
#include "python/text.h"
#include "python/convert.h"
#include "python/decorator.h"
#include "python/listeners.h"
#include "python/listing.h"
#include "python/registration.h"
#include "python/scheduler_object.h"
#include "python/worker_thread.h"

namespace brisklet {

// Each docstring opens with the signature, then "--" and a blank line: CPython's convention that
// lets `inspect.signature` read `$self, job_id` from `__text_signature__`.
const char kPauseJobDoc[] =
    "pause_job($self, job_id)\n--\n\n"
    "Pauses a job: it is not due again until `resume_job()`. Its listing\n"
    "shows `enabled` False and `next_run_at` None; an execution already\n"
    "running finishes. Pausing a paused job does nothing. Raises `KeyError`\n"
    "for an unknown id.";

const char kResumeJobDoc[] =
    "resume_job($self, job_id)\n--\n\n"
    "Makes a paused job due again from now: an interval job one period\n"
    "from now (missed runs are not made up), a cron job at its next\n"
    "matching minute, an `at()` job at its time (at once if that passed).\n"
    "Resuming a job that is not paused does nothing. Raises `KeyError` for\n"
    "an unknown id.";

const char kRunJobDoc[] =
    "run_job($self, job_id)\n--\n\n"
    "Runs the job once now, outside its schedule, with its own options\n"
    "(max_retries, timeout, max_instances: at the limit the run is\n"
    "coalesced) and counted like any other run. The schedule and\n"
    "`next_run_at` stay as they are; a paused job runs too. Before `run()`\n"
    "or `start_background()` the run starts as the scheduler starts. Raises\n"
    "`KeyError` for an unknown id.";

const char kRescheduleJobDoc[] =
    "reschedule_job($self, job_id, *, every=None, cron=None)\n--\n\n"
    "Gives a job a new schedule: exactly one of `every` (an interval such\n"
    "as \"10s\") and `cron` (a 5-field expression). The id, name, options\n"
    "and counters stay; the first run is computed from now (a paused job\n"
    "stays paused; a cron job with `tz=` keeps its zone). A text that does\n"
    "not parse raises `ValueError`, neither or both `TypeError`, an unknown\n"
    "id `KeyError`; the job is then unchanged.";

const char kGetJobDoc[] =
    "get_job($self, job_id)\n--\n\n"
    "The job's entry of `list_jobs()`: a dict with the same keys, in the\n"
    "same order, with the same values. Raises `KeyError` for an unknown id.";

const char kAtDoc[] =
    "at($self, when, callback=None, *, args=(), kwargs=None, key=None)\n--\n\n"
    "Runs `callback` once, at `when`: Unix seconds (int or float) or a\n"
    "`datetime` (a naive one is local time). A time that has passed runs at\n"
    "once. The job is listed (its schedule reads \"at <Unix seconds>\") until\n"
    "that run is over, then removed. Without `callback`, returns a\n"
    "decorator that registers the function and returns it unchanged.\n"
    "`args` and `kwargs` are passed to the call; `key` names the job to a\n"
    "cluster, as for `every()`. Raises `TypeError` for a `when` of another\n"
    "type, `ValueError` for one that is not finite or out of range.";

const char kAddListenerDoc[] =
    "add_listener($self, fn)\n--\n\n"
    "Calls `fn(event)` once per outcome, with a dict: `event` (\"executed\",\n"
    "\"failed\", \"timed_out\", \"coalesced\", \"claimed_elsewhere\" or\n"
    "\"unclaimed\"), `job_id`, `name`, `tick` (the planned start, Unix\n"
    "seconds as a float), `attempts` (int, or None when not known),\n"
    "`duration` (seconds from hand-out to the end, or None when the job was\n"
    "not run) and `error` (the failure text or None). Listeners run one\n"
    "after another on the scheduler's \"brisklet-events\" thread, so a slow\n"
    "one never delays a job; one that raises is logged on the logger\n"
    "\"brisklet\" and changes nothing else. Raises `TypeError` when `fn` is\n"
    "not callable.";

const char kRemoveListenerDoc[] =
    "remove_listener($self, fn)\n--\n\n"
    "Stops calling `fn` (once, if it was added more than once). Raises\n"
    "`ValueError` when `fn` is not a listener of this scheduler.";

namespace {

// Returned by every method that succeeds; the PyRef holds its own reference to None, so
// python_entry can hand it out like any other result.
PyRef none() { return PyRef::borrow(Py_None); }

constexpr const char* kJobIdParameters[] = {"job_id"};

// Shared by the four calls whose only parameter is `job_id`: one positional, required, so a call
// without it fails in bind_vector_call.
constexpr FunctionDescription job_id_call(const char* name) {
  return FunctionDescription{.class_name = "Scheduler",
                             .function_name = name,
                             .positional = kJobIdParameters,
                             .required = 1};
}

constexpr FunctionDescription kPauseJob = job_id_call("pause_job");
constexpr FunctionDescription kResumeJob = job_id_call("resume_job");
constexpr FunctionDescription kRunJob = job_id_call("run_job");
constexpr FunctionDescription kGetJob = job_id_call("get_job");

// Bound slots come out as job_id, every, cron, in that order, which is why
// scheduler_reschedule_job sizes its array at 3 and reads every from slots[1].
constexpr const char* kRescheduleKeywords[] = {"every", "cron"};
constexpr FunctionDescription kRescheduleJob{.class_name = "Scheduler",
                                             .function_name = "reschedule_job",
                                             .positional = kJobIdParameters,
                                             .required = 1,
                                             .keyword_only = kRescheduleKeywords};

// Five slots: when, callback, args, kwargs, key. Only `when` is required, so an omitted callback
// selects the decorator form.
constexpr const char* kAtParameters[] = {"when", "callback"};
constexpr const char* kAtKeywords[] = {"args", "kwargs", "key"};
constexpr FunctionDescription kAt{.class_name = "Scheduler",
                                  .function_name = "at",
                                  .positional = kAtParameters,
                                  .required = 1,
                                  .keyword_only = kAtKeywords};

constexpr const char* kListenerParameters[] = {"fn"};
constexpr FunctionDescription kAddListener{.class_name = "Scheduler",
                                           .function_name = "add_listener",
                                           .positional = kListenerParameters,
                                           .required = 1};
constexpr FunctionDescription kRemoveListener{.class_name = "Scheduler",
                                              .function_name = "remove_listener",
                                              .positional = kListenerParameters,
                                              .required = 1};

JobRegistry& registry_of(PyObject* self) {
  return *as_scheduler(self)->runtime->shared().registry;
}

// The one job id argument of a call; nothing with an exception set.
std::optional<std::string_view> bind_job_id(const FunctionDescription& description,
                                            PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  // One slot, matching the single parameter of every description passed here.
  PyObject* slots[1];
  if (!bind_vector_call(description, args, nargs, kwnames, slots)) return std::nullopt;
  return convert_text(slots[0], "job_id");
}

// `when` of at() as wall-clock time; nothing with an exception set.
std::optional<WallTime> convert_when(PyObject* when) {
  // bool is a subclass of int in Python, so True would otherwise be read as 1 Unix second; it
  // falls through to the datetime check and raises TypeError there.
  if (PyLong_Check(when) && !PyBool_Check(when)) {
    int overflow = 0;
    const long long secs = PyLong_AsLongLongAndOverflow(when, &overflow);
    if (secs == -1 && PyErr_Occurred()) return std::nullopt;
    // A non-zero overflow means the int does not fit a long long, e.g. 2**63; that is a range
    // error, not a type error.
    if (overflow == 0) return WallTime{secs, 0};
    PyErr_SetString(PyExc_ValueError, "when is out of range for Unix seconds");
    return std::nullopt;
  }
  // A float is read as it is. Anything else must be a datetime, whose timestamp() gives the float.
  PyRef seconds;
  if (PyFloat_Check(when)) {
    seconds = PyRef::borrow(when);
  } else {
    // The module is looked up on each call to at() (sys.modules makes repeat imports cheap), so
    // nothing is cached across interpreters.
    PyRef datetime = PyRef::steal(PyImport_ImportModule("datetime"));
    PyRef type = datetime ? PyRef::steal(PyObject_GetAttrString(datetime.get(), "datetime"))
                          : PyRef();
    if (!type) return std::nullopt;
    const int is_datetime = PyObject_IsInstance(when, type.get());
    if (is_datetime < 0) return std::nullopt;
    if (is_datetime == 0) {
      PyErr_Format(PyExc_TypeError,
                   "when must be Unix seconds (int or float) or a datetime, not '%s'",
                   type_qualname(when).c_str());
      note_conversion_failure("when");
      return std::nullopt;
    }
    // A naive datetime is local time, as datetime.timestamp() reads it.
    seconds = PyRef::steal(PyObject_CallMethod(when, "timestamp", nullptr));
    if (!seconds) return std::nullopt;
  }
  const double x = PyFloat_AsDouble(seconds.get());
  if (x == -1.0 && PyErr_Occurred()) return std::nullopt;
  if (!std::isfinite(x)) {
    PyErr_SetString(PyExc_ValueError, "when must be a finite number of Unix seconds");
    return std::nullopt;
  }
  // Keeps |x| below 2^63 (about 9.22e18), so the floored value fits the cast to int64_t below.
  if (std::fabs(x) >= 9.2e18) {
    PyErr_SetString(PyExc_ValueError, "when is out of range for Unix seconds");
    return std::nullopt;
  }
  // Seconds are floored, so the nanoseconds are never negative: x = -1.25 gives whole -2 and nanos
  // llround(0.75e9) = 750000000. Rounding can reach a full second: x = 5.9999999999 gives nanos
  // 1000000000, carried here to {6, 0}.
  double whole = std::floor(x);
  long long nanos = std::llround((x - whole) * 1e9);
  if (nanos >= kNanosPerSecond) {
    whole += 1;
    nanos = 0;
  }
  return WallTime{static_cast<int64_t>(whole), static_cast<uint32_t>(nanos)};
}

// The scheduler's listeners object, made on first need along with the
// event queue the registry delivers to; null with an exception set.
PyObject* listeners_of(SchedulerObject& s) {
  // The registry gets its sink only after the Python Listeners object was made. A failure leaves
  // s.listeners null and no sink set, and the next call starts again with a fresh queue.
  if (s.listeners) return s.listeners.get();
  auto queue = std::make_shared<EventQueue>();
  PyRef capsule = event_queue_capsule(queue);
  PyRef args = capsule ? PyRef::steal(PyTuple_Pack(1, capsule.get())) : PyRef();
  PyRef made = args ? call_helper("_events", "Listeners", args.get()) : PyRef();
  if (!made) return nullptr;
  s.runtime->shared().registry->set_outcome_sink(std::move(queue));
  s.listeners = std::move(made);
  return s.listeners.get();
}

}  // namespace

// The docstrings describe this kind of error surfacing in Python as KeyError.
void raise_no_such_job(std::string_view id) {
  raise_error({ErrorKind::kNoSuchJob, "no job registered with id '" + std::string(id) + "'"});
}

PyObject* scheduler_pause_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return python_entry([&]() -> PyRef {
    std::optional<std::string_view> id = bind_job_id(kPauseJob, args, nargs, kwnames);
    if (!id) return {};
    if (!registry_of(self).pause(*id)) {
      raise_no_such_job(*id);
      return {};
    }
    return none();
  });
}

PyObject* scheduler_resume_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return python_entry([&]() -> PyRef {
    std::optional<std::string_view> id = bind_job_id(kResumeJob, args, nargs, kwnames);
    if (!id) return {};
    // An error result (raised as it is) differs from false, which means no job has this id.
    Result<bool> resumed = registry_of(self).resume(*id);
    if (!resumed) {
      raise_error(resumed.error());
      return {};
    }
    if (!resumed.value()) {
      raise_no_such_job(*id);
      return {};
    }
    as_scheduler(self)->runtime->shared().control->nudge_loop();
    return none();
  });
}

PyObject* scheduler_run_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return python_entry([&]() -> PyRef {
    std::optional<std::string_view> id = bind_job_id(kRunJob, args, nargs, kwnames);
    if (!id) return {};
    // The registry only records the request, which is why the loop is nudged; before the scheduler
    // starts, the docstring has the run begin as it starts.
    if (!registry_of(self).request_run(*id)) {
      raise_no_such_job(*id);
      return {};
    }
    as_scheduler(self)->runtime->shared().control->nudge_loop();
    return none();
  });
}

PyObject* scheduler_reschedule_job(PyObject* self, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
  return python_entry([&]() -> PyRef {
    // Zeroed so every slot starts null. A keyword given as None and one not given both become
    // nullptr below, so `every=None` counts as not given.
    PyObject* slots[3] = {};
    if (!bind_vector_call(kRescheduleJob, args, nargs, kwnames, slots)) return {};
    std::optional<std::string_view> id = convert_text(slots[0], "job_id");
    if (!id) return {};
    PyObject* every = slots[1] == Py_None ? nullptr : slots[1];
    PyObject* cron = slots[2] == Py_None ? nullptr : slots[2];
    // Equal null tests mean both were left out or both were given; either way TypeError, before
    // any text is parsed.
    if ((every == nullptr) == (cron == nullptr)) {
      PyErr_SetString(PyExc_TypeError,
                      "Scheduler.reschedule_job() takes exactly one of every= and cron=");
      return {};
    }
    std::optional<std::string_view> text =
        every != nullptr ? convert_text(every, "every") : convert_text(cron, "cron");
    if (!text) return {};
    // The text is parsed fully before the registry is touched, so a text that does not parse
    // leaves the job unchanged.
    std::optional<Schedule> schedule;
    if (every != nullptr) {
      Result<Interval> parsed = parse_interval(*text);
      if (!parsed) {
        raise_error(parsed.error());
        return {};
      }
      schedule = std::move(parsed).value();
    } else {
      Result<CronSchedule> parsed = parse_cron(*text);
      if (!parsed) {
        raise_error(parsed.error());
        return {};
      }
      schedule = std::move(parsed).value();
    }
    // Like resume: an error result is raised as it is, and false means the id is unknown.
    Result<bool> changed = registry_of(self).replace_schedule(*id, *std::move(schedule));
    if (!changed) {
      raise_error(changed.error());
      return {};
    }
    if (!changed.value()) {
      raise_no_such_job(*id);
      return {};
    }
    as_scheduler(self)->runtime->shared().control->nudge_loop();
    return none();
  });
}

PyObject* scheduler_get_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return python_entry([&]() -> PyRef {
    std::optional<std::string_view> id = bind_job_id(kGetJob, args, nargs, kwnames);
    if (!id) return {};
    SchedulerObject* s = as_scheduler(self);
    // As list_jobs(): what workers posted is booked first.
    s->runtime->book_posted_outcomes();
    auto job = s->runtime->shared().registry->snapshot_one(*id);
    if (!job) {
      raise_no_such_job(*id);
      return {};
    }
    // Fixed values are made afresh for this one job rather than taken from the ListingCache.
    // job_dict still gives the same keys, order and values as a listing entry.
    std::optional<FixedValues> fixed = make_fixed_values(job->first);
    if (!fixed) return {};
    return job_dict(*fixed, job->second);
  });
}

PyObject* scheduler_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return python_entry([&]() -> PyRef {
    PyObject* slots[5] = {};
    if (!bind_vector_call(kAt, args, nargs, kwnames, slots)) return {};
    std::optional<WallTime> when = convert_when(slots[0]);
    if (!when) return {};
    PyObject* callback = slots[1] == Py_None ? nullptr : slots[1];
    CallArguments arguments;
    if (!convert_call_arguments(slots[2], slots[3], arguments)) return {};
    SchedulerObject* scheduler = as_scheduler(self);
    // The cluster flag follows whether this scheduler has a coordinator; a key is set only when
    // one was given and not None.
    ClusterNaming naming{static_cast<bool>(scheduler->coordinator), std::nullopt};
    if (slots[4] != nullptr && slots[4] != Py_None) {
      std::optional<std::string_view> key = convert_text(slots[4], "key");
      if (!key) return {};
      naming.key = std::string(*key);
      // check_cluster_key sets its own exception when it rejects the key.
      if (!check_cluster_key(*naming.key)) return {};
    }
    const ExecutorShared& core = scheduler->core();
    Schedule schedule(OneOff{*when});
    // Without a callback, the schedule, default options, arguments and naming go into a decorator
    // that registers the function later against the scheduler's job table.
    if (callback == nullptr) {
      return new_decorator(DecoratorFields{std::move(schedule), JobOptions{}, core,
                                           std::move(naming), std::move(arguments)},
                           scheduler->jobs.get());
    }
    // at() takes no job options, so the one-off always runs with JobOptions defaults.
    PyRef id = register_job(core, schedule, JobOptions{}, callback, naming,
                            std::move(arguments));
    // A time that has passed runs at once, not at the loop's next wake.
    if (id) scheduler->runtime->shared().control->nudge_loop();
    return id;
  });
}

PyObject* scheduler_add_listener(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return python_entry([&]() -> PyRef {
    PyObject* slots[1];
    if (!bind_vector_call(kAddListener, args, nargs, kwnames, slots)) return {};
    // Checked before listeners_of, so a rejected argument never creates the queue or sets the
    // registry's sink.
    if (!PyCallable_Check(slots[0])) {
      PyErr_Format(PyExc_TypeError, "a listener must be callable, not '%s'",
                   type_qualname(slots[0]).c_str());
      return {};
    }
    SchedulerObject* s = as_scheduler(self);
    PyObject* listeners = listeners_of(*s);
    if (listeners == nullptr) return {};
    PyRef added = PyRef::steal(PyObject_CallMethod(listeners, "add", "O", slots[0]));
    if (!added) return {};
    // Set only after Listeners.add succeeded, so a failed add leaves the flag as it was.
    s->runtime->shared().registry->set_listening(true);
    return none();
  });
}

PyObject* scheduler_remove_listener(PyObject* self, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames) {
  return python_entry([&]() -> PyRef {
    PyObject* slots[1];
    if (!bind_vector_call(kRemoveListener, args, nargs, kwnames, slots)) return {};
    SchedulerObject* s = as_scheduler(self);
    // No Listeners object means nothing was ever added, so the ValueError is raised here without
    // making the object and its queue.
    if (!s->listeners) {
      PyErr_Format(PyExc_ValueError, "%R is not a listener of this scheduler", slots[0]);
      return {};
    }
    PyRef removed =
        PyRef::steal(PyObject_CallMethod(s->listeners.get(), "remove", "O", slots[0]));
    if (!removed) return {};
    // The count after removal: when it reaches 0 the registry is told no one is listening; a
    // negative size means Python raised an exception.
    const Py_ssize_t left = PyObject_Size(s->listeners.get());
    if (left < 0) return {};
    s->runtime->shared().registry->set_listening(left > 0);
    return none();
  });
}

}  // namespace brisklet
