"""The module object, the two classes and the Scheduler constructor."""

import gc
import importlib
import inspect
import operator
import re
import weakref

import pytest

import brisklet
from notes import assert_no_note, assert_note

EVERY_DOC = 'every($self, interval, callback=None, max_retries=0, retry_backoff=0.5, timeout=None, max_instances=1, *, key=None, args=(), kwargs=None, jitter=None)\n--\n\nTwo calling conventions:\n- `scheduler.every("5s", hello)`: registers immediately, returns the job id (str).\n- `@scheduler.every("5s")`: returns a `JobDecorator`, which registers\n  the job once Python applies it to the decorated function.\n\nPer-job tuning, identical in either convention:\n- `max_retries` (default 0): extra attempts on failure before a tick\n  counts as an error.\n- `retry_backoff` (default 0.5s): base delay between retries. The wait\n  doubles per attempt, is capped at 30s, and is jittered so retries\n  don\'t line up. Pass `0` to retry at once.\n- `timeout` (default `None`): seconds after which the scheduler stops\n  waiting on an execution. It frees the job\'s slot and records the\n  timeout — it does **not** kill the callback, which Python gives no\n  safe way to do from another thread.\n- `max_instances` (default 1): how many runs of this job may overlap.\n  At the limit, a due tick is coalesced (skipped and counted) instead\n  of queueing up.\n- `key` (cluster mode only): the name the replicas share for this job;\n  by default the callable\'s module and qualified name with the\n  schedule. Needed for callables without a stable name.\n- `args` (a tuple) and `kwargs` (a dict with str keys, copied): passed\n  on every call, `callback(*args, **kwargs)`; `TypeError` otherwise.\n- `jitter` (seconds): each tick\'s start is delayed by a uniform random\n  amount in [0, jitter), to spread a fleet\'s starts; `next_run_at`\n  shows the planned tick. Negative, NaN or infinite: `ValueError`.'  # noqa: E501
CRON_DOC = 'cron($self, expression, callback=None, max_retries=0, retry_backoff=0.5, timeout=None, max_instances=1, *, key=None, args=(), kwargs=None, jitter=None, tz=None)\n--\n\nSchedules a job from a 5-field Unix cron expression\n(`minute hour day-of-month month day-of-week`), e.g.\n`scheduler.cron("0 9 * * 1-5", fn)` for "weekdays at 9am". Same two\ncalling conventions as `every()`: a direct call returns the job id,\nand `@scheduler.cron("0 * * * *")` returns a decorator. Times are\nevaluated in the system\'s local timezone, or in `tz`, an IANA zone\nname such as "Europe/Paris" (from the system\'s zone files, then the\n`tzdata` package). An invalid expression, or an unknown or malformed\nzone, raises `ValueError` immediately, at registration time. The\noptions, `key`, `args`, `kwargs` and `jitter` are as for `every()`.'  # noqa: E501
LIST_JOBS_DOC = "list_jobs($self)\n--\n\nA snapshot of every registered job's current state, as a list of\ndicts sorted by id, with keys: id, name, schedule, enabled, run_count,\nerror_count, last_run_at, next_run_at, max_retries, last_error,\nretry_backoff, timeout, max_instances, running, coalesced_count,\ntimeout_count (in cluster mode also key, claimed_elsewhere_count,\nunclaimed_count).\nPlain dicts (rather than a dedicated class) keep this easy to\nprint/inspect/serialize from Python."  # noqa: E501
REMOVE_JOB_DOC = "remove_job($self, job_id)\n--\n\nUnregisters a job by id, so it never runs again. Raises `KeyError`\nif no job with that id exists (mirrors `dict.pop()`'s semantics on a\nmissing key, which is the closest Python analogue)."  # noqa: E501
RUN_DOC = "run($self)\n--\n\nBlocks the calling thread, executing due jobs until `shutdown()` is\ncalled. Releases the GIL while idle/sleeping so other Python threads\n(e.g. one calling `shutdown()`) can keep running. On the main thread\nsignal handlers run meanwhile: one that raises (Ctrl-C's\n`KeyboardInterrupt`) stops the loop like `shutdown()` and is raised\nhere once the running jobs have finished."  # noqa: E501
START_BACKGROUND_DOC = "start_background($self)\n--\n\nSpawns the same loop used by `run()` on a dedicated OS thread and\nreturns immediately, so the caller (e.g. FastAPI's event loop) never\nblocks."  # noqa: E501
SHUTDOWN_DOC = 'shutdown($self, *, wait=True, timeout=None)\n--\n\nSignals a running `run()`/background loop to stop, then waits for it\nand its running callbacks to finish. Safe to call from any thread,\nincluding from inside a job callback, where it returns at once\nrather than wait for the callback itself.\n- `wait=False`: returns at once; running executions finish on their\n  own and no new one starts.\n- `timeout` (seconds): bounds the wait. At the bound, coroutine jobs\n  still awaiting are cancelled (their `finally` blocks run) and the\n  call returns; plain calls still running are left to finish and are\n  named in one warning on the logger "brisklet". Negative or NaN:\n  `ValueError`.'  # noqa: E501
DECORATOR_DOC = "Returned by `every()`/`cron()` when called without a `callback`, i.e.\nwhen used as a decorator (`@scheduler.every(\"5s\")` or\n`@scheduler.cron(\"0 * * * *\")`). Python applies a decorator by calling it\nwith the decorated function, which is exactly what `__call__` here does:\nregister the job, then hand the original function back unchanged so it\nkeeps working as a normal, directly-callable function."  # noqa: E501


def test_module_exports_exactly_the_two_classes():
    assert brisklet.__doc__ == ""
    assert type(brisklet.__all__) is list
    assert brisklet.__all__ == ["JobDecorator", "Scheduler"]
    # A submodule imported on demand (brisklet.cluster, by a scheduler made
    # with cluster= earlier in the same process) is not an export.
    public = [n for n, v in vars(brisklet).items()
              if not n.startswith("_") and not inspect.ismodule(v)]
    assert public == ["JobDecorator", "Scheduler"]


def test_reload_reuses_the_types_and_keeps_all():
    scheduler_type, decorator_type = brisklet.Scheduler, brisklet.JobDecorator
    survivor = brisklet.Scheduler()
    importlib.reload(brisklet)
    assert brisklet.Scheduler is scheduler_type
    assert brisklet.JobDecorator is decorator_type
    assert brisklet.__all__ == ["JobDecorator", "Scheduler"]
    assert isinstance(survivor, brisklet.Scheduler)


@pytest.mark.parametrize("cls", [brisklet.Scheduler, brisklet.JobDecorator])
def test_class_naming(cls):
    name = cls.__name__
    assert name in ("Scheduler", "JobDecorator")
    assert cls.__module__ == "brisklet"
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'brisklet.{name}'>"


@pytest.mark.parametrize("cls", [brisklet.Scheduler, brisklet.JobDecorator])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):

        class Sub(cls):
            pass


def instances():
    s = brisklet.Scheduler()
    return [s, s.every("5s")]


@pytest.mark.parametrize("obj", instances(), ids=["Scheduler", "JobDecorator"])
def test_instances_are_plain_native_objects(obj):
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    # Tracked, so that a cycle through a registered callable can be collected.
    assert gc.is_tracked(obj)


def test_job_decorator_cannot_be_created_from_python():
    with pytest.raises(TypeError):
        brisklet.JobDecorator()
    with pytest.raises(TypeError):
        type(brisklet.Scheduler().every("5s"))()


def test_scheduler_has_no_init_of_its_own():
    assert brisklet.Scheduler.__init__ is object.__init__


@pytest.mark.parametrize(
    "name, doc",
    [
        ("every", EVERY_DOC),
        ("cron", CRON_DOC),
        ("list_jobs", LIST_JOBS_DOC),
        ("remove_job", REMOVE_JOB_DOC),
        ("run", RUN_DOC),
        ("start_background", START_BACKGROUND_DOC),
        ("shutdown", SHUTDOWN_DOC),
    ],
)
def test_method_docstrings_and_signatures(name, doc):
    method = getattr(brisklet.Scheduler, name)
    signature, _, body = doc.partition("\n--\n\n")
    assert method.__text_signature__ == signature[len(name):]
    assert method.__doc__ == body


def test_list_jobs_docstring_names_every_key_in_order():
    s = brisklet.Scheduler()
    s.every("5m", print)
    doc = brisklet.Scheduler.list_jobs.__doc__
    named = re.search(r"with keys: (.*?) \(in cluster mode also (.*?)\)\.", doc, re.S)
    assert [k.strip() for k in named.group(1).split(",")] == list(s.list_jobs()[0])
    assert [k.strip() for k in named.group(2).split(",")] == ["key", "claimed_elsewhere_count", "unclaimed_count"]


SCHEDULER_DOC = (
    "Runs registered jobs on `max_workers` native threads. With `cluster`\n"
    "(a `postgresql://` or `redis://` URL, or a store object; see\n"
    "`brisklet.cluster`), the replicas of an application that share it run\n"
    "each tick of each job once between them."
)


def test_class_docstrings():
    # The default is shown as it is, so inspect.signature() reads 4, not ...
    assert brisklet.Scheduler.__text_signature__ == "(max_workers=4, *, cluster=None)"
    assert str(inspect.signature(brisklet.Scheduler)) == "(max_workers=4, *, cluster=None)"
    assert brisklet.Scheduler.__doc__ == SCHEDULER_DOC
    assert brisklet.JobDecorator.__doc__ == DECORATOR_DOC
    assert brisklet.JobDecorator.__text_signature__ is None


def test_method_table():
    methods = [n for n, v in vars(brisklet.Scheduler).items() if callable(v) and n[0] != "_"]
    assert methods == [
        "every", "cron", "list_jobs", "remove_job", "get_job", "pause_job", "resume_job",
        "run_job", "reschedule_job", "at", "add_listener", "remove_listener", "run",
        "start_background", "shutdown",
    ]  # fmt: skip
    assert [n for n in vars(brisklet.JobDecorator) if n[0] != "_"] == []


@pytest.mark.parametrize("name", ["list_jobs", "run", "start_background"])
def test_no_argument_methods_refuse_arguments(name):
    s = brisklet.Scheduler()
    with pytest.raises(TypeError, match="takes no arguments"):
        getattr(s, name)(1)
    with pytest.raises(TypeError):
        getattr(s, name)(x=1)


def test_shutdown_takes_keywords_only():
    s = brisklet.Scheduler()
    with pytest.raises(TypeError) as raised:
        s.shutdown(True)
    assert raised.value.args == (
        "Scheduler.shutdown() takes 0 positional arguments but 1 was given",)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        s.shutdown(x=1)


# help() on each of the calls that manage jobs shows its parameters and what
# it raises.
@pytest.mark.parametrize(
    "name, signature, raises",
    [
        ("get_job", "($self, job_id)", ["KeyError"]),
        ("pause_job", "($self, job_id)", ["KeyError"]),
        ("resume_job", "($self, job_id)", ["KeyError"]),
        ("run_job", "($self, job_id)", ["KeyError"]),
        ("reschedule_job", "($self, job_id, *, every=None, cron=None)",
         ["ValueError", "TypeError", "KeyError"]),
        ("at", "($self, when, callback=None, *, args=(), kwargs=None, key=None)",
         ["TypeError", "ValueError"]),
        ("add_listener", "($self, fn)", ["TypeError"]),
        ("remove_listener", "($self, fn)", ["ValueError"]),
    ],
)
def test_management_methods_document_themselves(name, signature, raises):
    method = getattr(brisklet.Scheduler, name)
    assert method.__text_signature__ == signature
    for exception in raises:
        assert f"`{exception}`" in method.__doc__
    parameters = list(inspect.signature(method).parameters)[1:]
    for parameter in parameters:
        assert f"`{parameter}`" in method.__doc__ or parameter == "job_id"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntSub(int):
    pass


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1,), {}),
        ((), {"max_workers": 1}),
        ((True,), {}),
        ((IntSub(3),), {}),
        ((Index(2),), {}),
        ((2**64 - 1,), {}),
    ],
)
def test_constructor_accepts(args, kwargs):
    assert isinstance(brisklet.Scheduler(*args, **kwargs), brisklet.Scheduler)


MAX_WORKERS_ZERO = (
    "max_workers must be at least 1; a scheduler with no workers never runs anything"
)


@pytest.mark.parametrize(
    "value, error",
    [
        (-1, OverflowError),
        (2**64, OverflowError),
        (Index(-5), OverflowError),
        (2.0, TypeError),
        ("4", TypeError),
        (None, TypeError),
    ],
)
def test_constructor_conversion_errors_keep_the_interpreters_exception(value, error):
    with pytest.raises(error) as info:
        brisklet.Scheduler(value)
    assert type(info.value) is error
    assert_note(info.value, "max_workers")
    if error is TypeError:  # the message operator.index gives for it
        with pytest.raises(TypeError) as plain:
            operator.index(value)
        assert info.value.args == plain.value.args


@pytest.mark.parametrize("value", [0, False, Index(0)])
def test_constructor_rejects_zero_workers_without_a_note(value):
    with pytest.raises(ValueError) as info:
        brisklet.Scheduler(max_workers=value)
    assert info.value.args == (MAX_WORKERS_ZERO,)
    assert_no_note(info.value)


def test_dropping_the_scheduler_releases_its_callables():
    s = brisklet.Scheduler()

    def job():
        pass

    ref = weakref.ref(job)
    s.every("5s", job)
    del job
    assert ref() is not None
    del s
    assert ref() is None
