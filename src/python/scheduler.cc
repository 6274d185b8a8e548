/*
 * Defines the Python type brisklet.Scheduler. scheduler_new builds the shared core (registry,
 * in-flight table, execution counter, control and, only when a cluster is given, a claim book),
 * wraps it in a runtime and constructs each field of the raw object in place; scheduler_dealloc
 * destroys the same fields by hand. every() and cron() both go through schedule_call, which binds
 * and converts the arguments, parses the schedule, then either returns a decorator (no callback)
 * or registers the job at once. The method table also wires in the entry points declared in
 * running.h and managing.h, and scheduler_type builds the heap type from its spec once and caches
 * it.
 */
#include "python/scheduler.h"

#include <new>
#include <span>
#include <type_traits>
#include <optional>
#include <string>
#include <utility>

#include "cron/cron.h"
#include "interval/interval.h"
#include "python/binding.h"
#include "python/convert.h"
#include "python/decorator.h"
#include "python/heap_type.h"
#include "python/job_table.h"
#include "python/options.h"
#include "python/registration.h"
#include "python/running.h"
#include "python/managing.h"
#include "python/scheduler_object.h"
#include "python/worker_thread.h"
#include "python/zone_option.h"

namespace brisklet {
namespace {

// Used when max_workers is not passed; an explicit 0 is refused in scheduler_new rather than
// mapped to this default.
constexpr uint64_t kDefaultMaxWorkers = 4;

// Each docstring starts with a signature line followed by "--" and a blank line, the form CPython
// reads as __text_signature__ so that inspect.signature works on these C methods.
const char kSchedulerDoc[] =
    "Scheduler(max_workers=4, *, cluster=None)\n--\n\n"
    "Runs registered jobs on `max_workers` native threads. With `cluster`\n"
    "(a `postgresql://` or `redis://` URL, or a store object; see\n"
    "`brisklet.cluster`), the replicas of an application that share it run\n"
    "each tick of each job once between them.";

const char kEveryDoc[] =
    "every($self, interval, callback=None, max_retries=0, retry_backoff=0.5, "
    "timeout=None, max_instances=1, *, key=None, args=(), kwargs=None, "
    "jitter=None)\n--\n\n"
    "Two calling conventions:\n"
    "- `scheduler.every(\"5s\", hello)`: registers immediately, returns the job id "
    "(str).\n"
    "- `@scheduler.every(\"5s\")`: returns a `JobDecorator`, which registers\n"
    "  the job once Python applies it to the decorated function.\n"
    "\n"
    "Per-job tuning, identical in either convention:\n"
    "- `max_retries` (default 0): extra attempts on failure before a tick\n"
    "  counts as an error.\n"
    "- `retry_backoff` (default 0.5s): base delay between retries. The wait\n"
    "  doubles per attempt, is capped at 30s, and is jittered so retries\n"
    "  don't line up. Pass `0` to retry at once.\n"
    "- `timeout` (default `None`): seconds after which the scheduler stops\n"
    "  waiting on an execution. It frees the job's slot and records the\n"
    "  timeout \u2014 it does **not** kill the callback, which Python gives no\n"
    "  safe way to do from another thread.\n"
    "- `max_instances` (default 1): how many runs of this job may overlap.\n"
    "  At the limit, a due tick is coalesced (skipped and counted) instead\n"
    "  of queueing up.\n"
    "- `key` (cluster mode only): the name the replicas share for this job;\n"
    "  by default the callable's module and qualified name with the\n"
    "  schedule. Needed for callables without a stable name.\n"
    "- `args` (a tuple) and `kwargs` (a dict with str keys, copied): passed\n"
    "  on every call, `callback(*args, **kwargs)`; `TypeError` otherwise.\n"
    "- `jitter` (seconds): each tick's start is delayed by a uniform random\n"
    "  amount in [0, jitter), to spread a fleet's starts; `next_run_at`\n"
    "  shows the planned tick. Negative, NaN or infinite: `ValueError`.";

const char kCronDoc[] =
    "cron($self, expression, callback=None, max_retries=0, retry_backoff=0.5, "
    "timeout=None, max_instances=1, *, key=None, args=(), kwargs=None, "
    "jitter=None, tz=None)\n--\n\n"
    "Schedules a job from a 5-field Unix cron expression\n"
    "(`minute hour day-of-month month day-of-week`), e.g.\n"
    "`scheduler.cron(\"0 9 * * 1-5\", fn)` for \"weekdays at 9am\". Same two\n"
    "calling conventions as `every()`: a direct call returns the job id,\n"
    "and `@scheduler.cron(\"0 * * * *\")` returns a decorator. Times are\n"
    "evaluated in the system's local timezone, or in `tz`, an IANA zone\n"
    "name such as \"Europe/Paris\" (from the system's zone files, then the\n"
    "`tzdata` package). An invalid expression, or an unknown or malformed\n"
    "zone, raises `ValueError` immediately, at registration time. The\n"
    "options, `key`, `args`, `kwargs` and `jitter` are as for `every()`.";

const char kListJobsDoc[] =
    "list_jobs($self)\n--\n\n"
    "A snapshot of every registered job's current state, as a list of\n"
    "dicts sorted by id, with keys: id, name, schedule, enabled, run_count,\n"
    "error_count, last_run_at, next_run_at, max_retries, last_error,\n"
    "retry_backoff, timeout, max_instances, running, coalesced_count,\n"
    "timeout_count (in cluster mode also key, claimed_elsewhere_count,\n"
    "unclaimed_count).\n"
    "Plain dicts (rather than a dedicated class) keep this easy to\n"
    "print/inspect/serialize from Python.";

const char kRemoveJobDoc[] =
    "remove_job($self, job_id)\n--\n\n"
    "Unregisters a job by id, so it never runs again. Raises `KeyError`\n"
    "if no job with that id exists (mirrors `dict.pop()`'s semantics on a\n"
    "missing key, which is the closest Python analogue).";

const char kRunDoc[] =
    "run($self)\n--\n\nBlocks the calling thread, executing due jobs until "
    "`shutdown()` is\n"
    "called. Releases the GIL while idle/sleeping so other Python threads\n"
    "(e.g. one calling `shutdown()`) can keep running. On the main thread\n"
    "signal handlers run meanwhile: one that raises (Ctrl-C's\n"
    "`KeyboardInterrupt`) stops the loop like `shutdown()` and is raised\n"
    "here once the running jobs have finished.";

const char kStartBackgroundDoc[] =
    "start_background($self)\n--\n\nSpawns the same loop used by `run()` on a "
    "dedicated OS "
    "thread and\nreturns immediately, so the caller (e.g. FastAPI's event loop) never\n"
    "blocks.";

const char kShutdownDoc[] =
    "shutdown($self, *, wait=True, timeout=None)\n--\n\n"
    "Signals a running `run()`/background loop to stop, then waits for it\n"
    "and its running callbacks to finish. Safe to call from any thread,\n"
    "including from inside a job callback, where it returns at once\n"
    "rather than wait for the callback itself.\n"
    "- `wait=False`: returns at once; running executions finish on their\n"
    "  own and no new one starts.\n"
    "- `timeout` (seconds): bounds the wait. At the bound, coroutine jobs\n"
    "  still awaiting are cancelled (their `finally` blocks run) and the\n"
    "  call returns; plain calls still running are left to finish and are\n"
    "  named in one warning on the logger \"brisklet\". Negative or NaN:\n"
    "  `ValueError`.";

// Binding fills slots in declaration order, positional names first, then keyword-only ones: here
// slots[0] is max_workers and slots[1] is cluster.
constexpr const char* kNewParameters[] = {"max_workers"};
constexpr const char* kNewKeywords[] = {"cluster"};
constexpr FunctionDescription kNew{.class_name = "Scheduler",
                                   .function_name = "__new__",
                                   .positional = kNewParameters,
                                   .keyword_only = kNewKeywords};

// The order must match schedule_call's fixed slot numbers: after the six positionals, key is slot
// 6, args 7, kwargs 8, jitter 9 and, for cron only, tz 10.
constexpr const char* kEveryKeywords[] = {"key", "args", "kwargs", "jitter"};
constexpr const char* kCronKeywords[] = {"key", "args", "kwargs", "jitter", "tz"};

// required = 1: only the schedule text must be given; leaving out callback is what selects the
// decorator form.
constexpr const char* kEveryParameters[] = {
    "interval", "callback", "max_retries", "retry_backoff", "timeout", "max_instances"};
constexpr FunctionDescription kEvery{.class_name = "Scheduler",
                                     .function_name = "every",
                                     .positional = kEveryParameters,
                                     .required = 1,
                                     .keyword_only = kEveryKeywords};

constexpr const char* kCronParameters[] = {"expression",  "callback",
                                           "max_retries", "retry_backoff",
                                           "timeout",     "max_instances"};
constexpr FunctionDescription kCron{.class_name = "Scheduler",
                                    .function_name = "cron",
                                    .positional = kCronParameters,
                                    .required = 1,
                                    .keyword_only = kCronKeywords};

constexpr const char* kRemoveJobParameters[] = {"job_id"};
constexpr FunctionDescription kRemoveJob{.class_name = "Scheduler",
                                         .function_name = "remove_job",
                                         .positional = kRemoveJobParameters,
                                         .required = 1};

// Builds the instance only after every argument check passes, so a failure never leaves a
// half-built Scheduler behind.
PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python_entry([&]() -> PyRef {
    PyObject* slots[2];
    if (!bind_tuple_call(kNew, args, kwargs, slots)) return {};
    uint64_t max_workers = kDefaultMaxWorkers;
    if (slots[0] != nullptr) {
      std::optional<uint64_t> converted = convert_u64(slots[0], "max_workers");
      if (!converted) return {};
      max_workers = *converted;
    }
    // Checked after conversion, so a negative or non-integer value fails in convert_u64 first and
    // only a well-formed 0 reaches this message.
    if (max_workers == 0) {
      raise_error({ErrorKind::kInvalidValue,
                   "max_workers must be at least 1; a scheduler with no workers never "
                   "runs anything"});
      return {};
    }
    if (!prepare_worker_imports()) return {};
    // Cluster mode: the coordinator of the replicas' claims and leases (the
    // engine's client library is imported only now).
    PyRef coordinator;
    // cluster=None is treated exactly like leaving cluster out: no coordinator, no claim book.
    if (slots[1] != nullptr && slots[1] != Py_None) {
      PyRef args = PyRef::steal(PyTuple_Pack(1, slots[1]));
      if (!args) return {};
      coordinator = call_helper("cluster", "coordinator", args.get());
      if (!coordinator) return {};
    }
    // The claim book exists only with a coordinator; start_coordinator and stop_coordinator in
    // running.cc return early when either is null, so a plain scheduler never touches cluster
    // code.
    ExecutorShared shared{
        std::make_shared<JobRegistry>(), std::make_shared<InFlightTable>(),
        std::make_shared<ExecutionCounter>(), std::make_shared<SchedulerControl>(),
        coordinator ? std::make_shared<ClaimBook>() : nullptr};
    // The job table holds its own share of the registry; inside_own_job compares the current token
    // against this object to recognise calls from the scheduler's own jobs.
    PyRef jobs = new_job_table(shared.registry);
    if (!jobs) return {};
    std::shared_ptr<SchedulerRuntime> runtime =
        SchedulerRuntime::create(std::move(shared), max_workers);
    // Up to here the runtime, job table and coordinator live in locals, so an allocation failure
    // releases them through their destructors.
    PyRef self = new_instance(type);
    if (!self) return {};  // the core is released on the way out
    SchedulerObject* object = as_scheduler(self.get());
    // The object's memory comes from the type's allocator without C++ construction, so each
    // non-trivial field is placement-constructed here and must be paired with the explicit
    // destructor call in scheduler_dealloc.
    new (&object->runtime) std::shared_ptr<SchedulerRuntime>(std::move(runtime));
    new (&object->listing) ListingCache();
    new (&object->jobs) PyRef(std::move(jobs));
    new (&object->coordinator) PyRef(std::move(coordinator));
    new (&object->listeners) PyRef();
    object->max_workers = max_workers;
    return self;
  });
}

// Instances of a heap type must visit their type; after it, only the Python objects held directly
// are reported, and null fields are skipped because visit does not accept null.
int scheduler_traverse(PyObject* self, visitproc visit, void* arg) {
  if (int rc = visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), arg)) return rc;
  const SchedulerObject* s = as_scheduler(self);
  for (PyObject* held : {s->jobs.get(), s->coordinator.get(), s->listeners.get()}) {
    if (held != nullptr) {
      if (int rc = visit(held, arg)) return rc;
    }
  }
  return 0;
}

// Lets go of the listeners (whose functions may refer back to the
// scheduler) and ends their thread.
void drop_listeners(SchedulerObject* s) {
  // Moving the reference out first leaves s->listeners null before close() runs, so code reached
  // from close() or a later clear or dealloc finds nothing left to drop.
  PyRef listeners = std::move(s->listeners);
  if (!listeners) return;
  SavedError saved;
  PyRef closed = PyRef::steal(PyObject_CallMethod(listeners.get(), "close", nullptr));
  if (!closed) PyErr_WriteUnraisable(listeners.get());
}

// Only the listeners are released here, since they are what can refer back to the scheduler; the
// runtime, job table and coordinator stay until dealloc.
int scheduler_clear(PyObject* self) {
  SchedulerObject* s = as_scheduler(self);
  if (s->runtime) s->runtime->shared().registry->set_listening(false);
  drop_listeners(s);
  return 0;
}

void scheduler_dealloc(PyObject* self) {
  SchedulerObject* object = as_scheduler(self);
  // Untracked before any field is destroyed, so the garbage collector never traverses an object
  // whose fields are half gone.
  PyObject_GC_UnTrack(self);
  // A background loop still running is detached: it keeps its own
  // references to the core and the job table and goes on until the process
  // ends.
  if (object->runtime) {
    // Listening is turned off before the listeners go, then the background loop is detached rather
    // than joined, so deallocation never blocks on running jobs.
    object->runtime->shared().registry->set_listening(false);
    object->runtime->detach_background();
  }
  drop_listeners(object);
  // One explicit destructor per placement-new in scheduler_new; adding a field means adding it in
  // both places and, if it holds Python objects, in traverse.
  object->runtime.~shared_ptr();
  object->listing.~ListingCache();
  object->jobs.~PyRef();
  object->coordinator.~PyRef();
  object->listeners.~PyRef();
  free_instance(self);
  // If this was the registry's last holder, its callables are queued now.
  drain_deferred_releases();
}

// every() and cron(): the same steps around a different grammar.
template <class Parse>
PyObject* schedule_call(PyObject* self, const FunctionDescription& description,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        Parse parse) {
  // slots is sized for cron's eleven parameters; the span passed to the binder covers only the
  // description's own count, so for every() slot 10 is never written and stays null.
  return python_entry([&]() -> PyRef {
    // The positional parameters, key, args, kwargs, jitter and (cron) tz.
    PyObject* slots[11] = {};
    if (!bind_vector_call(description, args, nargs, kwnames,
                          std::span(slots, description.positional.size() +
                                               description.keyword_only.size())))
      return {};
    // The parameter's own name (interval or expression) is passed so that a conversion error names
    // what the caller actually wrote.
    std::optional<std::string_view> text =
        convert_text(slots[0], description.positional[0]);
    if (!text) return {};
    // An explicit callback=None is the same as leaving it out: the call returns a decorator.
    PyObject* callback = slots[1] == Py_None ? nullptr : slots[1];
    OptionValues values;
    // Each option is converted only when given; anything left out keeps OptionValues' default,
    // which validate_options then checks with the rest.
    if (slots[2] != nullptr) {
      std::optional<uint32_t> v = convert_u32(slots[2], "max_retries");
      if (!v) return {};
      values.max_retries = *v;
    }
    if (slots[3] != nullptr) {
      std::optional<double> v = convert_double(slots[3], "retry_backoff");
      if (!v) return {};
      values.retry_backoff = *v;
    }
    // timeout=None means no timeout and is left at the default, not converted.
    if (slots[4] != nullptr && slots[4] != Py_None) {
      std::optional<double> v = convert_double(slots[4], "timeout");
      if (!v) return {};
      values.timeout = *v;
    }
    if (slots[5] != nullptr) {
      std::optional<uint32_t> v = convert_u32(slots[5], "max_instances");
      if (!v) return {};
      values.max_instances = *v;
    }
    const SchedulerObject* scheduler = as_scheduler(self);
    // clustered follows only whether a coordinator exists; a key given to a plain scheduler is
    // still recorded and still checked below.
    ClusterNaming naming{static_cast<bool>(scheduler->coordinator), std::nullopt};
    if (slots[6] != nullptr && slots[6] != Py_None) {
      std::optional<std::string_view> key = convert_text(slots[6], "key");
      if (!key) return {};
      naming.key = std::string(*key);
    }
    CallArguments arguments;
    // convert_call_arguments takes the raw slots, null included, and applies its own rules for
    // absent args and kwargs.
    if (!convert_call_arguments(slots[7], slots[8], arguments)) return {};
    if (slots[9] != nullptr && slots[9] != Py_None) {
      std::optional<double> v = convert_double(slots[9], "jitter");
      if (!v) return {};
      values.jitter = *v;
    }
    // The schedule is parsed before the options are validated.
    auto parsed = parse(*text);
    if (!parsed) {
      raise_error(parsed.error());
      return {};
    }
    // Compiled in only when the parser yields a CronSchedule; for every() the tz slot does not
    // exist. A null zone from load_named_zone means its error is already set, so the call just
    // returns null.
    if constexpr (std::is_same_v<std::decay_t<decltype(parsed.value())>, CronSchedule>) {
      if (slots[10] != nullptr && slots[10] != Py_None) {
        parsed.value().zone = load_named_zone(slots[10], parsed.value().zone_name);
        if (!parsed.value().zone) return {};
      }
    }
    Result<JobOptions> options = validate_options(values);
    if (!options) {
      raise_error(options.error());
      return {};
    }
    // check_cluster_key sets ValueError itself, for an empty key or one longer than
    // kMaxClusterKeyBytes.
    if (naming.key && !check_cluster_key(*naming.key)) return {};
    const ExecutorShared& core = scheduler->core();
    Schedule schedule(std::move(parsed).value());
    // Decorator form: the parsed schedule, options, core, naming and arguments are kept in the
    // decorator, and registration happens later, when Python applies it to a function.
    if (callback == nullptr) {
      return new_decorator(DecoratorFields{std::move(schedule), options.value(), core,
                                           std::move(naming), std::move(arguments)},
                           scheduler->jobs.get());
    }
    // Direct form: register_job returns the new id as a str, or null with an exception set and the
    // registry unchanged.
    return register_job(core, schedule, options.value(), callback, naming,
                        std::move(arguments));
  });
}

PyObject* scheduler_every(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return schedule_call(self, kEvery, args, nargs, kwnames, parse_interval);
}

PyObject* scheduler_cron(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return schedule_call(self, kCron, args, nargs, kwnames, parse_cron);
}

PyObject* scheduler_list_jobs(PyObject* self, PyObject* /*unused*/) {
  return python_entry([&]() -> PyRef {
    SchedulerObject* scheduler = as_scheduler(self);
    // Posted outcomes are booked first, so the listing's counts and last-run fields include them.
    scheduler->runtime->book_posted_outcomes();
    return scheduler->listing.list(*scheduler->runtime->shared().registry);
  });
}

PyObject* scheduler_remove_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return python_entry([&]() -> PyRef {
    PyObject* slots[1];
    if (!bind_vector_call(kRemoveJob, args, nargs, kwnames, slots)) return {};
    std::optional<std::string_view> id = convert_text(slots[0], "job_id");
    if (!id) return {};
    // The dropped callable is queued here and released as the call returns.
    if (!as_scheduler(self)->runtime->shared().registry->remove(*id)) {
      raise_no_such_job(*id);
      return {};
    }
    return PyRef::borrow(Py_None);
  });
}

// Casting through a generic function pointer avoids a direct cast between incompatible function
// types; CPython calls each function with the signature its flags declare.
template <class F>
PyCFunction as_method(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// METH_FASTCALL | METH_KEYWORDS entries are called as (self, args, nargs, kwnames); the
// METH_NOARGS run and start_background already have the (self, unused) shape and need no cast. The
// all-null entry ends the table.
PyMethodDef scheduler_methods[] = {
    {"every", as_method(scheduler_every), METH_FASTCALL | METH_KEYWORDS, kEveryDoc},
    {"cron", as_method(scheduler_cron), METH_FASTCALL | METH_KEYWORDS, kCronDoc},
    {"list_jobs", as_method(scheduler_list_jobs), METH_NOARGS, kListJobsDoc},
    {"remove_job", as_method(scheduler_remove_job), METH_FASTCALL | METH_KEYWORDS,
     kRemoveJobDoc},
    {"get_job", as_method(scheduler_get_job), METH_FASTCALL | METH_KEYWORDS, kGetJobDoc},
    {"pause_job", as_method(scheduler_pause_job), METH_FASTCALL | METH_KEYWORDS,
     kPauseJobDoc},
    {"resume_job", as_method(scheduler_resume_job), METH_FASTCALL | METH_KEYWORDS,
     kResumeJobDoc},
    {"run_job", as_method(scheduler_run_job), METH_FASTCALL | METH_KEYWORDS, kRunJobDoc},
    {"reschedule_job", as_method(scheduler_reschedule_job), METH_FASTCALL | METH_KEYWORDS,
     kRescheduleJobDoc},
    {"at", as_method(scheduler_at), METH_FASTCALL | METH_KEYWORDS, kAtDoc},
    {"add_listener", as_method(scheduler_add_listener), METH_FASTCALL | METH_KEYWORDS,
     kAddListenerDoc},
    {"remove_listener", as_method(scheduler_remove_listener),
     METH_FASTCALL | METH_KEYWORDS, kRemoveListenerDoc},
    {"run", scheduler_run, METH_NOARGS, kRunDoc},
    {"start_background", scheduler_start_background, METH_NOARGS, kStartBackgroundDoc},
    {"shutdown", as_method(scheduler_shutdown), METH_FASTCALL | METH_KEYWORDS,
     kShutdownDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Py_tp_doc takes a void*, hence the const_cast; CPython copies the docstring when it builds the
// type.
PyType_Slot scheduler_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(scheduler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scheduler_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(scheduler_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(scheduler_clear)},
    {Py_tp_methods, scheduler_methods},
    {Py_tp_doc, const_cast<char*>(kSchedulerDoc)},
    {0, nullptr},
};

// Item size 0 makes the type fixed-size; the GC flag is what makes CPython call scheduler_traverse
// and scheduler_clear.
PyType_Spec scheduler_definition = {
    "brisklet.Scheduler",
    sizeof(SchedulerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    scheduler_slots,
};

}  // namespace

PyTypeObject* scheduler_type() {
  // Set on the first call and reused after it; the interpreter lock keeps two threads from
  // building the type at once.
  static PyObject* type = nullptr;  // guarded by the interpreter lock
  return type_once(scheduler_definition, type);
}

}  // namespace brisklet
