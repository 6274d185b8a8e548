"""Jobs running on real threads: outcomes, retries, timeouts, overlap, shutdown.

The shortest interval is one second, so most behaviours share one scheduler
run (the `scenario` fixture) instead of paying a second per test.
"""

import threading
import time

import pytest

import brisklet

TIMEOUT_TEXT = (
    "execution exceeded its timeout of {}; the scheduler stopped waiting on it "
    "(the callback may still be running)"
)


def wait_for(predicate, timeout=5.0, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def job_of(s, job_id):
    return next(j for j in s.list_jobs() if j["id"] == job_id)


class Calls:
    """Counts calls of a callable and remembers when each began."""

    def __init__(self, behaviour=None):
        self.behaviour = behaviour
        self.starts = []
        self.active = 0
        self.peak = 0
        self.lock = threading.Lock()

    def __call__(self):
        with self.lock:
            self.starts.append(time.monotonic())
            self.active += 1
            self.peak = max(self.peak, self.active)
            n = len(self.starts)
        try:
            if self.behaviour is not None:
                return self.behaviour(n)
        finally:
            with self.lock:
                self.active -= 1


def fail_always(n):
    raise ValueError(f"boom {n}")


def fail_twice_then_succeed(n):
    if n % 3 != 0:
        raise RuntimeError()


class Outer:
    class Inner(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise TypeError("no str for you")


def make_local_error():
    class LocalError(Exception):
        pass

    return LocalError


LOCAL_ERROR = make_local_error()


def raiser(exc):
    def behaviour(n):
        raise exc

    return behaviour


def sleeper(seconds):
    return lambda n: time.sleep(seconds)


async def coroutine_job():
    raise ValueError("the coroutine's body ran")


@pytest.fixture(scope="module")
def scenario():
    """One scheduler, many jobs, one run of about 2.6 s (ticks at 1 s and 2 s)."""
    s = brisklet.Scheduler(max_workers=8)
    calls = {}
    ids = {}

    def add(name, behaviour=None, **options):
        c = Calls(behaviour)
        calls[name] = c
        ids[name] = s.every("1s", c, **options)

    add("ok")
    add("fail", fail_always)
    add("retry_then_ok", fail_twice_then_succeed, max_retries=2, retry_backoff=0)
    add("fail_with_retries", fail_always, max_retries=3, retry_backoff=0)
    add("backoff", fail_always, max_retries=2, retry_backoff=0.05)
    add("keyerror", raiser(KeyError("k")))
    add("empty_message", raiser(RuntimeError()))
    add("nested", raiser(Outer.Inner("x")))
    add("local", raiser(LOCAL_ERROR("y")))
    add("bad_str", raiser(BadStr()))
    add("surrogate", raiser(ValueError("a\udcffb")))
    add("keyboard", raiser(KeyboardInterrupt()))
    add("system_exit", raiser(SystemExit(3)))
    add("timeout", sleeper(1.6), timeout=0.3)
    add("coalesce", sleeper(1.3))
    add("overlap", sleeper(1.3), max_instances=2)
    ids["coroutine"] = s.every("1s", coroutine_job)
    ids["not_callable"] = s.every("1s", 42)

    def remove_myself(n):
        s.remove_job(ids["self_remove"])

    add("self_remove", remove_myself)

    s.start_background()
    time.sleep(2.6)
    s.shutdown()
    return s, ids, calls


def test_success_counts_a_run_and_stamps_last_run_at(scenario):
    s, ids, calls = scenario
    job = job_of(s, ids["ok"])
    assert len(calls["ok"].starts) == 2
    assert (job["run_count"], job["error_count"], job["running"]) == (2, 0, 0)
    assert job["last_error"] is None
    assert job["last_run_at"].isdigit()
    assert abs(int(job["last_run_at"]) - time.time()) < 5


@pytest.mark.parametrize(
    "name, text",
    [
        ("fail", "ValueError: boom 2"),
        ("keyerror", "KeyError: 'k'"),
        ("empty_message", "RuntimeError: "),
        ("nested", "Outer.Inner: x"),
        ("local", "make_local_error.<locals>.LocalError: y"),
        ("bad_str", "BadStr: <exception str() failed>"),
        ("surrogate", "ValueError: a\ufffd\ufffd\ufffdb"),
        ("keyboard", "KeyboardInterrupt: "),
        ("system_exit", "SystemExit: 3"),
        ("not_callable", "TypeError: 'int' object is not callable"),
    ],
)
def test_failure_text_names_the_exception(scenario, name, text):
    s, ids, calls = scenario
    job = job_of(s, ids[name])
    assert job["last_error"] == text
    assert (job["run_count"], job["error_count"], job["running"]) == (0, 2, 0)


def test_retries_count_one_tick_once(scenario):
    s, ids, calls = scenario
    ok = job_of(s, ids["retry_then_ok"])
    assert len(calls["retry_then_ok"].starts) == 6  # 3 attempts per tick
    assert (ok["run_count"], ok["error_count"], ok["last_error"]) == (2, 0, None)

    failing = job_of(s, ids["fail_with_retries"])
    assert len(calls["fail_with_retries"].starts) == 8  # 4 attempts per tick
    assert failing["error_count"] == 2 and failing["run_count"] == 0
    assert failing["last_error"] == "ValueError: boom 8"


def test_retry_waits_double_and_stay_within_their_jitter_band(scenario):
    s, ids, calls = scenario
    starts = calls["backoff"].starts
    assert len(starts) == 6
    for tick in (starts[0:3], starts[3:6]):
        first, second = tick[1] - tick[0], tick[2] - tick[1]
        # Waits lie in [base/2, base] = [25 ms, 50 ms], then [50 ms, 100 ms];
        # the upper bounds get slack for a loaded machine.
        assert 0.025 - 0.002 <= first < 0.05 + 0.25
        assert 0.05 - 0.002 <= second < 0.1 + 0.25


def test_coroutine_function_is_awaited_and_its_outcome_counted(scenario):
    s, ids, calls = scenario
    job = job_of(s, ids["coroutine"])
    assert (job["run_count"], job["error_count"]) == (0, 2)
    assert job["last_error"] == "ValueError: the coroutine's body ran"


def test_timeout_frees_the_slot_and_counts_once(scenario):
    s, ids, calls = scenario
    job = job_of(s, ids["timeout"])
    # The first execution (1.6 s) outlives its 0.3 s timeout; the freed slot
    # lets the second tick start while the first callback still runs.
    assert len(calls["timeout"].starts) == 2
    assert calls["timeout"].peak == 2
    assert job["timeout_count"] == 2
    assert job["error_count"] == 2 and job["run_count"] == 0
    assert job["coalesced_count"] == 0
    assert job["last_error"] == TIMEOUT_TEXT.format("300ms")
    assert job["running"] == 0


def test_busy_job_coalesces_its_next_tick(scenario):
    s, ids, calls = scenario
    job = job_of(s, ids["coalesce"])
    assert len(calls["coalesce"].starts) == 1
    assert job["coalesced_count"] == 1
    assert job["run_count"] == 1  # shutdown waited for the running callback


def test_max_instances_allows_overlap(scenario):
    s, ids, calls = scenario
    job = job_of(s, ids["overlap"])
    assert len(calls["overlap"].starts) == 2
    assert calls["overlap"].peak == 2
    assert job["coalesced_count"] == 0 and job["run_count"] == 2


def test_job_can_remove_itself(scenario):
    s, ids, calls = scenario
    assert len(calls["self_remove"].starts) == 1
    assert ids["self_remove"] not in {j["id"] for j in s.list_jobs()}


def test_shutdown_waits_for_running_callbacks(scenario):
    s, ids, calls = scenario
    for name in ("coalesce", "overlap", "timeout"):
        assert calls[name].active == 0


def test_start_background_twice_is_refused_and_there_is_no_restart():
    s = brisklet.Scheduler(max_workers=1)
    c = Calls()
    s.every("1s", c)
    s.start_background()
    with pytest.raises(RuntimeError) as e:
        s.start_background()
    assert e.value.args == ("scheduler is already running in the background",)
    s.shutdown()
    assert s.shutdown() is None

    s.start_background()  # accepted: the slot is empty again
    s.shutdown()
    s.run()  # sees the stop flag at once
    time.sleep(1.2)
    assert c.starts == []


def test_shutdown_during_a_retry_wait_ends_it_at_once():
    s = brisklet.Scheduler(max_workers=1)
    c = Calls(fail_always)
    job_id = s.every("1s", c, max_retries=5, retry_backoff=20)
    s.start_background()
    assert wait_for(lambda: len(c.starts) == 1)
    time.sleep(0.05)
    began = time.monotonic()
    s.shutdown()
    assert time.monotonic() - began < 2.0  # the wait is at least 10 s
    job = job_of(s, job_id)
    assert len(c.starts) == 1
    assert (job["error_count"], job["last_error"], job["running"]) == (
        1,
        "ValueError: boom 1",
        0,
    )


def test_shutdown_from_a_callback_in_the_background_does_not_deadlock():
    s = brisklet.Scheduler(max_workers=2)
    returned = threading.Event()

    def stop():
        s.shutdown()
        returned.set()

    s.every("1s", stop)
    s.start_background()
    assert returned.wait(5)
    # A later shutdown from outside still joins the loop thread.
    s.shutdown()


def test_shutdown_from_a_callback_ends_a_foreground_run():
    s = brisklet.Scheduler(max_workers=2)
    after = Calls(sleeper(0.3))

    def stop():
        s.shutdown()

    s.every("1s", after)
    s.every("1s", stop)
    began = time.monotonic()
    s.run()
    assert time.monotonic() - began < 4
    # run() returned only after the queued and running executions finished.
    assert after.active == 0


def test_jobs_registered_while_running_are_picked_up():
    s = brisklet.Scheduler(max_workers=2)
    s.start_background()
    try:
        c = Calls()
        s.every("1s", c)
        assert wait_for(lambda: len(c.starts) >= 1, timeout=3)
    finally:
        s.shutdown()


def test_stress_registering_removing_and_listing_while_jobs_fire():
    s = brisklet.Scheduler(max_workers=4)
    counts = {}
    lock = threading.Lock()

    def make(i):
        def job():
            with lock:
                counts[i] = counts.get(i, 0) + 1
            if i % 7 == 0:
                raise ValueError(i)

        return job

    owner = {}
    for i in range(2000):
        owner[s.every("1s", make(i))] = i
    stop = threading.Event()
    errors = []

    def churn(seed):
        try:
            mine = []
            k = 0
            while not stop.is_set():
                k += 1
                mine.append(s.every("1s", make(10_000 + seed * 100_000 + k)))
                if len(mine) > 20:
                    s.remove_job(mine.pop(0))
                s.list_jobs()
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=churn, args=(t,)) for t in range(3)]
    s.start_background()
    for t in threads:
        t.start()
    time.sleep(2.5)
    stop.set()
    for t in threads:
        t.join()
    s.shutdown()
    assert errors == []

    jobs = {j["id"]: j for j in s.list_jobs()}
    checked = 0
    for job_id, i in owner.items():
        job = jobs[job_id]
        assert job["running"] == 0
        assert job["run_count"] + job["error_count"] == counts.get(i, 0)
        assert job["error_count"] == (counts.get(i, 0) if i % 7 == 0 else 0)
        checked += 1
    assert checked == 2000
    assert sum(counts.get(i, 0) for i in owner.values()) >= 2000
