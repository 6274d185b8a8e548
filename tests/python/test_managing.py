"""Managing jobs: pause, resume, run now, reschedule, get one, run once at a
time, call with arguments, jitter, a zone per cron job, a bounded shutdown
and outcome listeners.

Intervals are at least a second, so executions are started with run_job()
wherever the schedule itself is not what is tested.
"""

import asyncio
import datetime
import logging
import os
import statistics
import subprocess
import sys
import threading
import time

import pytest

import brisklet
from test_listing import MemoryStore

KEYS = [
    "id", "name", "schedule", "enabled", "run_count", "error_count", "last_run_at",
    "next_run_at", "max_retries", "last_error", "retry_backoff", "timeout",
    "max_instances", "running", "coalesced_count", "timeout_count",
]  # fmt: skip
EVENT_KEYS = ["event", "job_id", "name", "tick", "attempts", "duration", "error"]


def wait_for(predicate, timeout=5.0, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def noop():
    pass


@pytest.fixture
def running():
    """A background scheduler, shut down after the test."""
    s = brisklet.Scheduler(max_workers=2)
    yield s
    s.shutdown()


class Record:
    """A listener that keeps every event it hears."""

    def __init__(self):
        self.events = []
        self.lock = threading.Lock()

    def __call__(self, event):
        with self.lock:
            self.events.append(event)

    def of(self, kind):
        with self.lock:
            return [e for e in self.events if e["event"] == kind]


# --- unknown ids ----------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda s, i: s.get_job(i),
        lambda s, i: s.pause_job(i),
        lambda s, i: s.resume_job(i),
        lambda s, i: s.run_job(i),
        lambda s, i: s.reschedule_job(i, every="5s"),
        lambda s, i: s.reschedule_job(i, cron="* * * * *"),
    ],
    ids=["get_job", "pause_job", "resume_job", "run_job", "reschedule_every",
         "reschedule_cron"],
)
def test_every_job_id_call_raises_key_error_for_an_unknown_id(s, call):
    kept = s.every("5s", noop)
    before = s.list_jobs()
    for unknown in ("nope", kept.upper(), ""):
        with pytest.raises(KeyError) as raised:
            call(s, unknown)
        assert raised.value.args == (f"no job registered with id '{unknown}'",)
    assert s.list_jobs() == before


@pytest.mark.parametrize("name", ["get_job", "pause_job", "resume_job", "run_job"])
def test_job_id_must_be_a_str(s, name):
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        getattr(s, name)(5)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'job_id'"):
        getattr(s, name)()


# --- get_job ----------------------------------------------------------------------


def test_get_job_is_the_listing_entry(s):
    ids = [
        s.every("5s", noop, max_retries=2, retry_backoff=0, timeout=3, max_instances=4),
        s.cron("0 9 * * 1-5", noop, tz="Asia/Tokyo"),
        s.at(time.time() + 3600, noop),
    ]
    s.pause_job(ids[0])
    listed = {j["id"]: j for j in s.list_jobs()}
    for job_id in ids:
        job = s.get_job(job_id)
        assert list(job) == KEYS
        assert job == listed[job_id]
        assert type(job) is dict and job is not s.get_job(job_id)


def test_get_job_shows_progress_booked_by_a_run(running):
    job_id = running.every("1h", noop)
    running.run_job(job_id)
    running.start_background()
    assert wait_for(lambda: running.get_job(job_id)["run_count"] == 1)
    (listed,) = running.list_jobs()
    assert running.get_job(job_id) == listed


# --- pause and resume ---------------------------------------------------------------


def test_pause_takes_a_job_off_the_schedule_until_resumed(running):
    calls = []
    job_id = running.every("1s", lambda: calls.append(time.monotonic()))
    running.pause_job(job_id)
    running.pause_job(job_id)  # idempotent
    job = running.get_job(job_id)
    assert (job["enabled"], job["next_run_at"]) == (False, None)
    running.start_background()
    time.sleep(2.3)
    assert calls == []

    resumed_at = time.time()
    running.resume_job(job_id)
    running.resume_job(job_id)  # idempotent: no second first tick
    job = running.get_job(job_id)
    assert job["enabled"] is True
    # A fresh period from now, not a burst of the ticks missed while paused.
    assert int(resumed_at) + 1 <= int(job["next_run_at"]) <= int(resumed_at) + 2
    time.sleep(0.6)
    assert calls == []
    assert wait_for(lambda: len(calls) == 1, timeout=2)
    time.sleep(0.3)
    assert len(calls) == 1


def test_resume_puts_a_cron_job_at_its_next_match(s):
    job_id = s.cron("*/5 * * * *", noop)
    first = s.get_job(job_id)["next_run_at"]
    s.pause_job(job_id)
    s.resume_job(job_id)
    job = s.get_job(job_id)
    assert job["next_run_at"] == first
    assert int(job["next_run_at"]) % 300 == 0 and int(job["next_run_at"]) > time.time()


def test_resume_of_a_job_never_paused_changes_nothing(s):
    job_id = s.every("5s", noop)
    before = s.get_job(job_id)
    s.resume_job(job_id)
    assert s.get_job(job_id) == before


def test_pause_lets_a_running_execution_finish(running):
    started, release = threading.Event(), threading.Event()

    def slow():
        started.set()
        release.wait(5)

    job_id = running.every("1h", slow)
    running.run_job(job_id)
    running.start_background()
    assert started.wait(5)
    running.pause_job(job_id)
    assert running.get_job(job_id)["running"] == 1
    release.set()
    assert wait_for(lambda: running.get_job(job_id)["run_count"] == 1)
    job = running.get_job(job_id)
    assert (job["running"], job["enabled"], job["next_run_at"]) == (0, False, None)


# --- run_job ----------------------------------------------------------------------------


def test_run_job_before_start_runs_once_the_scheduler_starts(running):
    calls = []
    job_id = running.every("1h", lambda: calls.append(1))
    next_run_at = running.get_job(job_id)["next_run_at"]
    running.run_job(job_id)
    time.sleep(0.2)
    assert calls == []  # nothing runs before the scheduler does
    running.start_background()
    assert wait_for(lambda: calls == [1], timeout=2)
    assert wait_for(lambda: running.get_job(job_id)["run_count"] == 1)
    assert running.get_job(job_id)["next_run_at"] == next_run_at


def test_run_job_runs_a_paused_job_and_leaves_it_paused(running):
    calls = []
    job_id = running.every("1s", lambda: calls.append(1))
    running.pause_job(job_id)
    running.start_background()
    running.run_job(job_id)
    assert wait_for(lambda: running.get_job(job_id)["run_count"] == 1, timeout=2)
    time.sleep(1.2)
    job = running.get_job(job_id)
    assert (calls, job["enabled"], job["next_run_at"]) == ([1], False, None)


def test_run_job_uses_the_jobs_options(running):
    attempts = []

    def flaky():
        attempts.append(1)
        raise ValueError(f"try {len(attempts)}")

    release = threading.Event()
    failing = running.every("1h", flaky, max_retries=2, retry_backoff=0)
    limited = running.every("1h", lambda: release.wait(5), max_instances=1)
    timed = running.every("1h", lambda: time.sleep(0.5), timeout=0.1)
    running.start_background()
    running.run_job(failing)
    running.run_job(limited)
    running.run_job(timed)
    assert wait_for(lambda: running.get_job(limited)["running"] == 1)
    running.run_job(limited)  # at the overlap limit: coalesced
    assert wait_for(lambda: running.get_job(limited)["coalesced_count"] == 1)
    release.set()
    assert wait_for(lambda: running.get_job(failing)["error_count"] == 1)
    assert len(attempts) == 3
    assert running.get_job(failing)["last_error"] == "ValueError: try 3"
    assert wait_for(lambda: running.get_job(timed)["timeout_count"] == 1)
    assert wait_for(lambda: running.get_job(limited)["run_count"] == 1)


# --- reschedule_job -----------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"every": "5 s"}, ValueError,
         "invalid interval '5 s': expected formats like '10s', '5m' or '1h'"),
        ({"every": "0s"}, ValueError,
         "invalid interval '0s': expected formats like '10s', '5m' or '1h'"),
        ({"cron": "61 * * * *"}, ValueError,
         "invalid cron expression '61 * * * *': expected 5 fields like '0 * * * *' "
         "(minute hour day-of-month month day-of-week)"),
        ({}, TypeError, "Scheduler.reschedule_job() takes exactly one of every= and cron="),
        ({"every": None, "cron": None}, TypeError,
         "Scheduler.reschedule_job() takes exactly one of every= and cron="),
        ({"every": "5s", "cron": "* * * * *"}, TypeError,
         "Scheduler.reschedule_job() takes exactly one of every= and cron="),
        ({"every": 5}, TypeError, "'int' object is not an instance of 'str'"),
    ],
)
def test_a_refused_reschedule_changes_nothing(s, kwargs, error, message):
    job_id = s.every("1h", noop, max_retries=3)
    s.pause_job(job_id)
    before = s.list_jobs()
    with pytest.raises(error) as raised:
        s.reschedule_job(job_id, **kwargs)
    assert raised.value.args == (message,)
    assert s.list_jobs() == before


def test_reschedule_keeps_the_job_and_starts_from_now(s):
    job_id = s.every("1h", noop, max_retries=3, timeout=2, max_instances=2)
    before = s.get_job(job_id)
    s.reschedule_job(job_id, every="10s")
    after = s.get_job(job_id)
    assert after["schedule"] == "every 10s"
    now = int(time.time())
    assert now + 9 <= int(after["next_run_at"]) <= now + 11
    changed = {"schedule", "next_run_at"}
    assert {k: v for k, v in after.items() if k not in changed} == {
        k: v for k, v in before.items() if k not in changed}

    s.reschedule_job(job_id=job_id, cron="30 4 * * *")
    after = s.get_job(job_id)
    assert after["schedule"] == "cron 30 4 * * *"
    when = datetime.datetime.fromtimestamp(int(after["next_run_at"]))
    assert (when.hour, when.minute) == (4, 30)
    assert [j["id"] for j in s.list_jobs()] == [job_id]


def test_reschedule_keeps_a_paused_job_paused_and_a_cron_jobs_zone(s):
    job_id = s.cron("0 9 * * *", noop, tz="Asia/Tokyo")
    s.reschedule_job(job_id, cron="0 10 * * *")
    job = s.get_job(job_id)
    assert job["schedule"] == "cron 0 10 * * * (Asia/Tokyo)"
    tokyo = datetime.timezone(datetime.timedelta(hours=9))  # no daylight saving
    assert datetime.datetime.fromtimestamp(int(job["next_run_at"]), tokyo).hour == 10
    s.pause_job(job_id)
    s.reschedule_job(job_id, every="5s")
    job = s.get_job(job_id)
    assert (job["schedule"], job["enabled"], job["next_run_at"]) == ("every 5s", False, None)
    s.resume_job(job_id)
    assert s.get_job(job_id)["next_run_at"] is not None


def test_reschedule_while_an_execution_runs_books_that_execution(running):
    started, release = threading.Event(), threading.Event()
    job_id = running.every("1h", lambda: (started.set(), release.wait(5)))
    running.run_job(job_id)
    running.start_background()
    assert started.wait(5)
    running.reschedule_job(job_id, every="2h")
    release.set()
    assert wait_for(lambda: running.get_job(job_id)["run_count"] == 1)
    assert running.get_job(job_id)["running"] == 0


# --- args and kwargs --------------------------------------------------------------------


def test_args_and_kwargs_are_passed_on_every_call(running):
    calls = []

    def record(*args, **kwargs):
        calls.append((args, kwargs))

    options = {"unit": "s"}
    ids = [
        running.every("1h", record, args=(1, "a"), kwargs=options, max_instances=2),
        running.cron("0 0 1 1 *", record, args=(2,)),
        running.at(time.time() + 3600, record, kwargs={"once": True}),
    ]
    decorated = running.every("1h", args=(3,), kwargs={"d": 1})(record)
    assert decorated is record
    options["unit"] = "changed after registration"
    for job_id in ids + [j["id"] for j in running.list_jobs() if j["id"] not in ids]:
        running.run_job(job_id)
    running.run_job(ids[0])
    running.start_background()
    assert wait_for(lambda: len(calls) == 5)
    assert sorted(calls, key=repr) == sorted(
        [((1, "a"), {"unit": "s"})] * 2 + [((2,), {}), ((), {"once": True}), ((3,), {"d": 1})],
        key=repr)


def test_a_coroutine_job_gets_its_arguments_on_every_attempt(running):
    seen = []

    async def flaky(n, *, label):
        seen.append((n, label))
        if len(seen) == 1:
            raise RuntimeError("first attempt")

    job_id = running.every("1h", flaky, args=(7,), kwargs={"label": "x"},
                           max_retries=1, retry_backoff=0)
    running.run_job(job_id)
    running.start_background()
    assert wait_for(lambda: running.get_job(job_id)["run_count"] == 1)
    assert seen == [(7, "x"), (7, "x")]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"args": [1]}, "args must be a tuple, not 'list'"),
        ({"args": None}, "args must be a tuple, not 'NoneType'"),
        ({"kwargs": [("a", 1)]}, "kwargs must be a dict or None, not 'list'"),
        ({"kwargs": {1: 2}}, "kwargs keys must be str, not 'int'"),
    ],
)
@pytest.mark.parametrize("form", ["every", "cron", "at", "decorator"])
def test_bad_arguments_raise_type_error_and_register_nothing(s, form, kwargs, message):
    register = {
        "every": lambda: s.every("5s", noop, **kwargs),
        "cron": lambda: s.cron("* * * * *", noop, **kwargs),
        "at": lambda: s.at(time.time(), noop, **kwargs),
        "decorator": lambda: s.every("5s", **kwargs),
    }[form]
    with pytest.raises(TypeError) as raised:
        register()
    assert raised.value.args == (message,)
    assert s.list_jobs() == []


# --- jitter ------------------------------------------------------------------------------


@pytest.mark.parametrize("jitter", [-0.1, float("nan"), float("inf"), float("-inf")])
def test_bad_jitter_raises_value_error(s, jitter):
    for register in (lambda: s.every("5s", noop, jitter=jitter),
                     lambda: s.cron("* * * * *", noop, jitter=jitter),
                     lambda: s.every("5s", jitter=jitter)):
        with pytest.raises(ValueError) as raised:
            register()
        assert raised.value.args == (
            "jitter must be a finite, non-negative number of seconds, or None",)
    assert s.list_jobs() == []


def test_jitter_spreads_starts_uniformly_after_the_planned_tick(running):
    # 150 jobs, two ticks each: 300 delays, which must fill [0, 0.5 s) and
    # nothing outside it (beyond dispatch lateness).
    record = Record()
    running.add_listener(record)
    starts = {}

    def job(i):
        starts.setdefault(i, []).append(time.time())

    ids = {running.every("1s", job, args=(i,), jitter=0.5): i for i in range(150)}
    running.every("1s", job, args=("plain",))  # a neighbour without jitter
    running.start_background()
    assert wait_for(lambda: len(record.of("executed")) >= 2 * 151 + 1, timeout=10)
    delays = []
    for e in record.of("executed"):
        if e["job_id"] not in ids:
            continue
        i = ids[e["job_id"]]
        ticks = sorted(x["tick"] for x in record.of("executed") if x["job_id"] == e["job_id"])
        k = ticks.index(e["tick"])
        if k < len(starts[i]):
            delays.append(starts[i][k] - e["tick"])
    assert len(delays) >= 290
    assert min(delays) >= -0.005
    assert max(delays) < 0.5 + 0.25  # the jitter, plus dispatch lateness on a busy machine
    assert min(delays) < 0.05 and max(delays) > 0.45
    assert 0.2 < statistics.mean(delays) < 0.35
    quarters = [sum(1 for d in delays if q * 0.125 <= d < (q + 1) * 0.125) for q in range(4)]
    assert all(n > len(delays) / 8 for n in quarters), quarters


def test_a_jittered_job_is_listed_at_its_planned_tick(s):
    now = time.time()
    job_id = s.every("1h", noop, jitter=1800)
    assert int(now) + 3600 <= int(s.get_job(job_id)["next_run_at"]) <= int(now) + 3601
    assert s.every("1h", noop, jitter=0) and s.every("1h", noop, jitter=None)


# --- tz ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tz", ["", "/etc/localtime", "../zoneinfo/UTC", "Europe/../UTC", "Europe//Paris",
           "./UTC", "Europe/Paris\x00", "Nowhere/Atlantis", "Europe"])
def test_a_bad_zone_raises_value_error(s, tz):
    with pytest.raises(ValueError, match="tz must be an IANA|unknown time zone"):
        s.cron("0 9 * * *", noop, tz=tz)
    with pytest.raises(ValueError):
        s.cron("0 9 * * *", tz=tz)
    assert s.list_jobs() == []


def test_zone_must_be_a_str(s):
    with pytest.raises(TypeError, match="'bytes' object is not an instance of 'str'"):
        s.cron("0 9 * * *", noop, tz=b"UTC")


@pytest.mark.parametrize("tz, offset_hours", [("Asia/Tokyo", 9), ("Asia/Kolkata", 5.5),
                                              ("UTC", 0)])
def test_a_cron_job_ticks_in_its_own_zone(s, tz, offset_hours):
    job_id = s.cron("0 9 * * *", noop, tz=tz)
    job = s.get_job(job_id)
    assert job["schedule"] == f"cron 0 9 * * * ({tz})"
    zone = datetime.timezone(datetime.timedelta(hours=offset_hours))
    when = datetime.datetime.fromtimestamp(int(job["next_run_at"]), zone)
    assert (when.hour, when.minute) == (9, 0)
    assert 0 < int(job["next_run_at"]) - time.time() <= 86400


def test_a_zone_missing_from_the_system_comes_from_tzdata(tmp_path):
    pytest.importorskip("tzdata")
    code = (
        "import brisklet; s = brisklet.Scheduler();"
        "print(s.get_job(s.cron('0 9 * * *', print, tz='Asia/Tokyo'))['schedule'])")
    env = dict(os.environ, TZDIR=str(tmp_path))  # an empty zone directory
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "cron 0 9 * * * (Asia/Tokyo)\n"


# --- at() ------------------------------------------------------------------------------------


def test_at_in_the_past_runs_at_once_and_leaves_the_table(running):
    calls = []
    record = Record()
    running.add_listener(record)
    running.start_background()
    started = time.monotonic()
    job_id = running.at(time.time() - 60, lambda: calls.append(time.monotonic()))
    assert wait_for(lambda: calls, timeout=2)
    assert calls[0] - started < 0.5
    assert wait_for(lambda: running.list_jobs() == [])
    with pytest.raises(KeyError):
        running.get_job(job_id)
    assert [e["event"] for e in record.events] == ["executed"]


def test_at_is_listed_until_it_has_run_also_when_it_fails(running):
    gate = threading.Event()

    def fail():
        gate.wait(5)
        raise OSError("disk full")

    when = time.time() + 0.3
    job_id = running.at(when, fail)
    job = running.get_job(job_id)
    assert job["schedule"].startswith("at ") and float(job["schedule"][3:]) == pytest.approx(when)
    assert job["next_run_at"] == str(int(when))
    running.start_background()
    assert wait_for(lambda: running.get_job(job_id)["running"] == 1)
    job = running.get_job(job_id)
    assert job["next_run_at"] is None  # taken, still running: still listed
    gate.set()
    assert wait_for(lambda: running.list_jobs() == [])


def test_at_takes_datetimes_naive_ones_as_local_time(s):
    local = datetime.datetime.now().replace(microsecond=0) + datetime.timedelta(hours=1)
    aware = datetime.datetime(2100, 1, 1, 12, 0, tzinfo=datetime.timezone.utc)
    assert s.get_job(s.at(local, noop))["schedule"] == f"at {int(local.timestamp())}"
    assert s.get_job(s.at(aware, noop))["next_run_at"] == str(int(aware.timestamp()))
    assert s.get_job(s.at(1.25, noop))["schedule"] == "at 1.25"


def test_at_as_a_decorator_returns_the_function(running):
    calls = []

    @running.at(time.time(), args=(5,))
    def once(n):
        calls.append(n)

    assert once.__name__ == "once"
    (job,) = running.list_jobs()
    assert job["name"] == "once"
    running.start_background()
    assert wait_for(lambda: calls == [5] and running.list_jobs() == [])


@pytest.mark.parametrize(
    "when, error",
    [
        ("tomorrow", TypeError), (True, TypeError), (None, TypeError),
        (datetime.date(2030, 1, 1), TypeError), (float("nan"), ValueError),
        (float("inf"), ValueError), (10**30, ValueError), (1e300, ValueError),
    ],
)
def test_at_refuses_a_when_it_cannot_use(s, when, error):
    with pytest.raises(error):
        s.at(when, noop)
    with pytest.raises(error):
        s.at(when)
    assert s.list_jobs() == []


# --- shutdown(wait=, timeout=) ---------------------------------------------------------------


def test_shutdown_without_waiting_returns_at_once_and_lets_running_calls_finish():
    s = brisklet.Scheduler()
    started = threading.Event()
    job_id = s.every("1s", lambda: (started.set(), time.sleep(1)))
    s.run_job(job_id)
    s.start_background()
    assert started.wait(5)
    before = time.monotonic()
    s.shutdown(wait=False)
    assert time.monotonic() - before < 0.2
    assert s.get_job(job_id)["running"] == 1
    s.shutdown()  # the waiting one collects the loop
    job = s.get_job(job_id)
    assert (job["run_count"], job["running"]) == (1, 0)
    time.sleep(1.2)
    assert s.get_job(job_id)["run_count"] == 1  # nothing new started


def test_shutdown_timeout_cancels_coroutines_and_names_the_calls_left(caplog):
    s = brisklet.Scheduler()
    cleaned, sync_started, async_started = threading.Event(), threading.Event(), threading.Event()

    async def awaiting():
        async_started.set()
        try:
            await asyncio.sleep(30)
        finally:
            cleaned.set()

    def blocking():
        sync_started.set()
        time.sleep(2)

    sync_id = s.every("1h", blocking)
    async_id = s.every("1h", awaiting)
    s.run_job(sync_id)
    s.run_job(async_id)
    s.start_background()
    assert sync_started.wait(5) and async_started.wait(5)
    before = time.monotonic()
    with caplog.at_level(logging.WARNING, logger="brisklet"):
        s.shutdown(timeout=0.3)
    took = time.monotonic() - before
    assert 0.3 <= took < 2.0
    assert cleaned.wait(2)  # the coroutine's finally ran
    warnings = [r for r in caplog.records if r.name == "brisklet"]
    assert len(warnings) == 1
    assert "'blocking'" in warnings[0].getMessage() and sync_id in warnings[0].getMessage()
    assert "awaiting" not in warnings[0].getMessage()
    assert wait_for(lambda: s.get_job(async_id)["error_count"] == 1)
    assert s.get_job(async_id)["last_error"].startswith(
        "the job was cancelled because the scheduler shut down")
    s.shutdown()  # waits for the plain call, then collects the loop
    assert s.get_job(sync_id)["run_count"] == 1


def test_shutdown_timeout_returns_as_soon_as_the_jobs_are_done():
    s = brisklet.Scheduler()
    job_id = s.every("1h", lambda: time.sleep(0.2))
    s.run_job(job_id)
    s.start_background()
    assert wait_for(lambda: s.get_job(job_id)["running"] == 1)
    before = time.monotonic()
    s.shutdown(timeout=10)
    assert time.monotonic() - before < 2
    assert s.get_job(job_id)["run_count"] == 1


@pytest.mark.parametrize("timeout, error", [(-1, ValueError), (float("nan"), ValueError),
                                            ("1", TypeError)])
def test_shutdown_refuses_a_bad_timeout_and_does_not_stop(timeout, error):
    s = brisklet.Scheduler()
    calls = []
    job_id = s.every("1h", lambda: calls.append(1))
    s.start_background()
    with pytest.raises(error):
        s.shutdown(timeout=timeout)
    s.run_job(job_id)  # still running
    assert wait_for(lambda: calls == [1])
    s.shutdown()


# --- listeners ---------------------------------------------------------------------------


def test_executed_and_failed_events(running):
    record = Record()
    running.add_listener(record)
    tries = []

    def flaky():
        tries.append(1)
        raise KeyError("gone")

    ok = running.every("1h", noop)
    bad = running.every("1h", flaky, max_retries=2, retry_backoff=0)
    running.run_job(ok)
    running.run_job(bad)
    requested = time.time()
    running.start_background()
    assert wait_for(lambda: len(record.events) == 2)
    by_job = {e["job_id"]: e for e in record.events}
    for event in by_job.values():
        assert list(event) == EVENT_KEYS
        assert abs(event["tick"] - requested) < 1 and type(event["tick"]) is float
        assert 0 <= event["duration"] < 1
    assert {k: by_job[ok][k] for k in ("event", "name", "attempts", "error")} == {
        "event": "executed", "name": "noop", "attempts": 1, "error": None}
    assert {k: by_job[bad][k] for k in ("event", "name", "attempts", "error")} == {
        "event": "failed", "name": "flaky", "attempts": 3, "error": "KeyError: 'gone'"}


def test_timed_out_event(running):
    record = Record()
    running.add_listener(record)

    async def stuck():
        await asyncio.sleep(30)

    plain = running.every("1h", lambda: time.sleep(0.6), timeout=0.1)
    coroutine = running.every("1h", stuck, timeout=0.1)
    running.run_job(plain)
    running.run_job(coroutine)
    running.start_background()
    assert wait_for(lambda: len(record.of("timed_out")) == 2)
    by_job = {e["job_id"]: e for e in record.of("timed_out")}
    for job_id in (plain, coroutine):
        event = by_job[job_id]
        assert event["error"] == running.get_job(job_id)["last_error"]
        assert 0.1 <= event["duration"] < 1
    # The loop stopped waiting on the plain call while it ran: attempts
    # unknown. The coroutine's cancellation at the deadline knows them, when
    # it is booked before the loop's own sweep.
    assert by_job[plain]["attempts"] is None
    assert by_job[coroutine]["attempts"] in (None, 1)


def test_coalesced_event(running):
    record = Record()
    running.add_listener(record)
    release = threading.Event()
    job_id = running.every("1h", lambda: release.wait(5))
    running.run_job(job_id)
    running.start_background()
    assert wait_for(lambda: running.get_job(job_id)["running"] == 1)
    running.run_job(job_id)
    assert wait_for(lambda: record.of("coalesced"))
    release.set()
    (event,) = record.of("coalesced")
    assert (event["job_id"], event["attempts"], event["duration"], event["error"]) == (
        job_id, 0, None, None)


class ClaimedByOthers(MemoryStore):
    """A cluster store where every tick is another replica's."""

    def claim(self, key, tick):
        return False


def test_claimed_elsewhere_event_names_the_planned_tick():
    s = brisklet.Scheduler(cluster=ClaimedByOthers())
    record = Record()
    s.add_listener(record)
    job_id = s.every("1s", noop, key="beat", jitter=0.3)
    once = s.at(int(time.time()), noop, key="once")
    s.start_background()
    try:
        assert wait_for(lambda: {e["job_id"] for e in record.of("claimed_elsewhere")}
                        == {job_id, once}, timeout=4)
    finally:
        s.shutdown()
    for event in record.of("claimed_elsewhere"):
        assert event["tick"] == int(event["tick"])  # the grid second, not the jittered start
        assert (event["attempts"], event["duration"]) == (0, None)
    assert [j["id"] for j in s.list_jobs()] == [job_id]  # the one-off is over here too


def test_a_raising_listener_is_logged_and_changes_nothing(running, caplog):
    record = Record()

    def broken(event):
        raise RuntimeError("listener bug")

    running.add_listener(broken)
    running.add_listener(record)
    job_id = running.every("1h", noop)
    with caplog.at_level(logging.ERROR, logger="brisklet"):
        running.run_job(job_id)
        running.start_background()
        assert wait_for(lambda: len(record.events) == 1)
        assert wait_for(lambda: any("listener bug" in r.exc_text for r in caplog.records
                                    if r.name == "brisklet" and r.exc_text))
    assert running.get_job(job_id)["run_count"] == 1


def test_a_slow_listener_does_not_delay_jobs(running):
    heard = threading.Event()

    def slow(event):
        heard.set()
        time.sleep(2)

    starts = []
    running.add_listener(slow)
    first = running.every("1h", noop)
    second = running.every("1h", lambda: starts.append(time.monotonic()))
    running.run_job(first)
    running.start_background()
    assert heard.wait(5)
    asked = time.monotonic()
    running.run_job(second)
    assert wait_for(lambda: starts, timeout=1.5)
    assert starts[0] - asked < 1.0  # the listener still sleeps for a second more


def test_remove_listener(running):
    record = Record()
    with pytest.raises(ValueError, match="is not a listener of this scheduler"):
        running.remove_listener(record)
    running.add_listener(record)
    running.add_listener(record)
    running.remove_listener(record)  # one of the two
    running.remove_listener(record)
    with pytest.raises(ValueError, match="is not a listener of this scheduler"):
        running.remove_listener(record)
    job_id = running.every("1h", noop)
    running.run_job(job_id)
    running.start_background()
    assert wait_for(lambda: running.get_job(job_id)["run_count"] == 1)
    time.sleep(0.3)
    assert record.events == []


def test_add_listener_refuses_what_cannot_be_called(s):
    with pytest.raises(TypeError, match="a listener must be callable, not 'int'"):
        s.add_listener(3)


def test_a_scheduler_with_listeners_is_freed():
    import gc

    s = brisklet.Scheduler()
    s.add_listener(lambda event: s)  # a cycle through the listener
    threads = {t.name for t in threading.enumerate()}
    assert "brisklet-events" in threads
    del s
    gc.collect()
    assert wait_for(lambda: "brisklet-events" not in {t.name for t in threading.enumerate()},
                    timeout=3)
