"""Coroutine jobs on their event loops: many awaiting at once, retries and
timeouts kept on the loop, stopping with coroutines pending, and the faults
of waiting threads (shutdown through run_in_executor, a fork by a helper
thread, a scheduler's own loop taken for an application's).

As in test_async_jobs.py, every scenario runs in a process of its own with a
time bound, all of them started together when the first test asks, and
prints what it saw as one line of JSON.
"""

import asyncio
import os
import sys
import threading
import time

import pytest

import brisklet
from test_async_jobs import Launched, jobs_by_name, report, wait_for

SHUT_DOWN = "the job was cancelled because the scheduler shut down"


# --- scenarios (each runs in its own process) --------------------------------


def scenario_many_awaiting(where):
    """200 coroutines that each await half a second, every second, on two
    workers: they all await at once instead of two at a time."""
    now = {"awaiting": 0, "most": 0}
    finished = []

    async def job():
        now["awaiting"] += 1
        now["most"] = max(now["most"], now["awaiting"])
        try:
            await asyncio.sleep(0.5)
        finally:
            now["awaiting"] -= 1
        finished.append(threading.current_thread().name)

    def register(s):
        for _ in range(200):
            s.every("1s", job)

    if where == "own loop":
        s = brisklet.Scheduler(max_workers=2)
        register(s)
        s.start_background()
        wait_for(lambda: len(finished) >= 400, timeout=6)
        s.shutdown()
    else:
        async def main():
            s = brisklet.Scheduler(max_workers=2)
            register(s)
            s.start_background()
            while len(finished) < 400 and time.monotonic() - began < 6:
                await asyncio.sleep(0.01)
            await asyncio.to_thread(s.shutdown)
            return s
        began = time.monotonic()
        s = asyncio.run(main())
    jobs = s.list_jobs()
    report(finished=len(finished), most=now["most"], threads=sorted(set(finished)),
           runs=sorted({j["run_count"] for j in jobs}),
           errors=sum(j["error_count"] for j in jobs),
           running=sum(j["running"] for j in jobs))


def scenario_retries_and_timeouts():
    """Retries wait out their backoff on the loop; a deadline ends an
    execution whether it is awaiting, waiting to retry, or swallows its
    cancellation."""
    s = brisklet.Scheduler(max_workers=1)
    flaky_calls = []
    cleanup = []

    async def flaky():
        flaky_calls.append((time.monotonic(), threading.current_thread().name))
        await asyncio.sleep(0)
        if len(flaky_calls) % 3 != 0:
            raise ValueError("not yet")

    async def waits_to_retry():
        raise ValueError("again")

    async def stubborn():
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            cleanup.append("swallowed")
            return  # returns after its deadline: still a timeout

    s.every("1s", flaky, max_retries=2, retry_backoff=0.2)
    s.every("1s", waits_to_retry, max_retries=5, retry_backoff=20, timeout=0.5)
    s.every("1s", stubborn, timeout=0.3)
    s.start_background()
    wait_for(lambda: all(j["run_count"] + j["error_count"] >= 1 for j in s.list_jobs()),
             timeout=8)
    s.shutdown()
    gaps = [b[0] - a[0] for a, b in zip(flaky_calls, flaky_calls[1:3])]
    report(jobs=jobs_by_name(s), gaps=gaps, threads=sorted({t for _, t in flaky_calls}),
           cleanup=cleanup)


def scenario_shutdown_pending_own_loop():
    """Coroutines still awaiting on the scheduler's own loop when it shuts
    down are cancelled, run their cleanup, and are booked."""
    s = brisklet.Scheduler(max_workers=1)
    started = threading.Event()
    cleaned = []

    async def long_one():
        started.set()
        try:
            await asyncio.sleep(30)
        finally:
            await asyncio.sleep(0.05)  # cleanup that awaits still runs
            cleaned.append(True)

    s.every("1s", long_one)
    s.start_background()
    started.wait(5)
    began = time.monotonic()
    s.shutdown()
    took = time.monotonic() - began
    report(job=s.list_jobs()[0], cleaned=cleaned, took=took,
           loop_threads=[t.name for t in threading.enumerate() if t.name == "brisklet-asyncio"])


def scenario_shutdown_waits_on_app_loop():
    """On the application's loop, shutdown() from another thread waits for
    the coroutines in flight to finish."""
    async def main():
        s = brisklet.Scheduler(max_workers=1)
        started = asyncio.Event()

        @s.every("1s")
        async def job():
            started.set()
            await asyncio.sleep(0.4)

        s.start_background()
        await started.wait()
        await asyncio.to_thread(s.shutdown)
        return s.list_jobs()[0]

    report(job=asyncio.run(main()))


def scenario_shutdown_through_executor():
    """A coroutine job stops its scheduler through the loop's default
    executor: shutdown() runs on a thread that the job, and so the loop's
    wait for the job, waits on."""
    out = {}

    async def main():
        s = brisklet.Scheduler(max_workers=1)

        @s.every("1s")
        async def stopper():
            loop = asyncio.get_running_loop()
            began = time.monotonic()
            await loop.run_in_executor(None, s.shutdown)
            out["shutdown_s"] = time.monotonic() - began

        s.start_background()
        while "shutdown_s" not in out and time.monotonic() - t0 < 8:
            await asyncio.sleep(0.01)
        began = time.monotonic()
        await asyncio.to_thread(s.shutdown)
        out["outer_s"] = time.monotonic() - began
        out["job"] = s.list_jobs()[0]

    t0 = time.monotonic()
    asyncio.run(main())
    report(**out)


def scenario_own_loop_not_captured():
    """A coroutine on the scheduler's own loop registers a job and starts a
    second scheduler: neither binds to that loop as if it were the
    application's."""
    first = brisklet.Scheduler(max_workers=1)
    second = brisklet.Scheduler(max_workers=1)
    ran = []

    async def late():
        ran.append(("late", threading.current_thread().name))

    async def other():
        ran.append(("other", threading.current_thread().name))

    @first.every("1s", max_instances=1)
    async def setup():
        if not any(n == "setup" for n, _ in ran):
            ran.append(("setup", threading.current_thread().name))
            first.every("1s", late)
            second.every("1s", other)
            second.start_background()

    first.start_background()
    wait_for(lambda: {"late", "other"} <= {n for n, _ in ran}, timeout=6)
    first.shutdown()
    second.shutdown()
    report(ran=sorted(set(ran)), first=jobs_by_name(first), second=jobs_by_name(second))


def scenario_fork_by_helper_thread():
    """The main thread runs the application's loop; a helper thread forks. In
    the child the scheduler's loop stayed behind: started again there, its
    coroutine jobs (bound to the parent's loop) fail clearly and shutdown()
    returns."""
    import warnings
    warnings.filterwarnings("ignore", category=DeprecationWarning, message=".*fork")
    out = {}

    async def main():
        s = brisklet.Scheduler(max_workers=1)
        ticks = []

        @s.every("1s")
        async def job():
            ticks.append(os.getpid())
            await asyncio.sleep(0.05)

        s.start_background()
        while not ticks:
            await asyncio.sleep(0.01)

        def helper():
            pid = os.fork()
            if pid == 0:
                s.start_background()
                ok = wait_for(lambda: s.list_jobs()[0]["error_count"] >= 1, timeout=4)
                began = time.monotonic()
                s.shutdown()
                took = time.monotonic() - began
                job_after = s.list_jobs()[0]
                print("child", ok, took < 2.0, job_after["last_error"],
                      job_after["running"], flush=True)
                os._exit(0)
            out["status"] = os.waitpid(pid, 0)[1]

        t = threading.Thread(target=helper)
        t.start()
        while t.is_alive():
            await asyncio.sleep(0.01)
        await asyncio.sleep(1.2)  # the parent goes on ticking
        await asyncio.to_thread(s.shutdown)
        out["parent_runs"] = s.list_jobs()[0]["run_count"]
        out["parent_errors"] = s.list_jobs()[0]["error_count"]

    asyncio.run(main())
    report(**out)


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts brisklet's thread-safe calls into the loop."""

    def __init__(self):
        super().__init__()
        self.handoffs = 0

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if getattr(callback, "__module__", "") == "brisklet._aio":
            self.handoffs += 1
        return super().call_soon_threadsafe(callback, *args, **kwargs)


def scenario_batched_handoff():
    """300 coroutine jobs due together reach their loop in a few thread-safe
    calls, not one each; each runs once a tick."""
    loop = CountingLoop()
    ran = []

    async def main():
        s = brisklet.Scheduler(max_workers=1)

        async def job():
            ran.append(1)

        for _ in range(300):
            s.every("1s", job)
        s.start_background()
        while len(ran) < 300 and time.monotonic() - began < 6:
            await asyncio.sleep(0.01)
        await asyncio.to_thread(s.shutdown)
        return s

    began = time.monotonic()
    s = loop.run_until_complete(main())
    loop.close()
    report(ran=len(ran), handoffs=loop.handoffs,
           runs=sorted({j["run_count"] for j in s.list_jobs()}))


def scenario_mixed_batch():
    """One worker, one tick: fast, failing, slow and timed-out jobs, sync and
    coroutine, are all counted exactly."""
    s = brisklet.Scheduler(max_workers=1)

    def fast():
        pass

    def failing():
        raise KeyError("k")

    def slow():
        time.sleep(0.3)

    async def coro():
        await asyncio.sleep(0.01)

    async def coro_failing():
        raise ValueError("v")

    async def coro_late():
        await asyncio.sleep(5)

    async def exits():
        sys.exit(3)

    for _ in range(50):
        s.every("1s", fast)
    for _ in range(10):
        s.every("1s", failing)
    s.every("1s", slow)
    for _ in range(20):
        s.every("1s", coro)
    for _ in range(5):
        s.every("1s", coro_failing)
    s.every("1s", coro_late, timeout=0.2)
    s.every("1s", exits)
    s.start_background()
    time.sleep(1.8)
    s.shutdown()
    totals = {}
    for j in s.list_jobs():
        t = totals.setdefault(j["name"], [0, 0, 0, 0])
        for i, key in enumerate(("run_count", "error_count", "timeout_count", "running")):
            t[i] += j[key]
    report(totals=totals, errors={j["name"]: j["last_error"] for j in s.list_jobs()
                                  if j["last_error"]})


SCENARIOS = {
    **{f"many {where}": ("scenario_many_awaiting", where) for where in ("own loop", "app loop")},
    "retries": ("scenario_retries_and_timeouts",),
    "pending own": ("scenario_shutdown_pending_own_loop",),
    "pending app": ("scenario_shutdown_waits_on_app_loop",),
    "executor": ("scenario_shutdown_through_executor",),
    "not captured": ("scenario_own_loop_not_captured",),
    "fork": ("scenario_fork_by_helper_thread",),
    "batched": ("scenario_batched_handoff",),
    "mixed": ("scenario_mixed_batch",),
}


@pytest.fixture(scope="module")
def launched():
    runs = Launched(SCENARIOS, "test_aio")
    yield runs
    runs.kill_all()


# --- many at once --------------------------------------------------------------


@pytest.mark.parametrize("where", ["own loop", "app loop"])
def test_many_coroutines_await_at_once_on_two_workers(launched, where):
    r = launched.result(f"many {where}")
    assert r["finished"] >= 400
    assert r["most"] > 100, "the coroutines did not await together"
    assert r["runs"] in ([2], [2, 3], [3])  # every job, every tick
    assert (r["errors"], r["running"]) == (0, 0)
    expected = "brisklet-asyncio" if where == "own loop" else "MainThread"
    assert r["threads"] == [expected]


def test_batched_handoff_uses_a_few_thread_safe_calls(launched):
    r = launched.result("batched")
    assert r["ran"] >= 300 and r["runs"] in ([1], [1, 2], [2])
    assert 1 <= r["handoffs"] <= 300 // 10, r["handoffs"]


# --- retries, timeouts, outcomes --------------------------------------------------


def test_retries_run_on_the_loop_after_their_backoff(launched):
    r = launched.result("retries")
    flaky = r["jobs"]["flaky"]
    assert (flaky["run_count"], flaky["error_count"], flaky["last_error"]) == (1, 0, None)
    assert r["threads"] == ["brisklet-asyncio"]
    # The first retry waits 0.1-0.2 s, the second 0.2-0.4 s (half to all of
    # the doubled backoff).
    assert len(r["gaps"]) == 2
    assert r["gaps"][0] >= 0.09 and r["gaps"][1] >= 0.19, r["gaps"]


@pytest.mark.parametrize("name, cleanup", [("waits_to_retry", []), ("stubborn", ["swallowed"])])
def test_the_deadline_ends_an_execution_awaiting_or_waiting_to_retry(launched, name, cleanup):
    r = launched.result("retries")
    job = r["jobs"][name]
    assert job["timeout_count"] >= 1
    assert job["error_count"] == job["timeout_count"]
    assert job["last_error"].startswith("execution exceeded its timeout")
    assert (job["run_count"], job["running"]) == (0, 0)
    if cleanup:
        assert r["cleanup"][:1] == cleanup


def test_mixed_batch_counts_every_outcome_exactly(launched):
    r = launched.result("mixed")
    per_tick = {
        "fast": (50, 0, 0), "failing": (0, 10, 0), "slow": (1, 0, 0), "coro": (20, 0, 0),
        "coro_failing": (0, 5, 0), "coro_late": (0, 1, 1), "exits": (0, 1, 0),
    }
    for name, (runs, errors, timeouts) in per_tick.items():
        assert r["totals"][name] == [runs, errors, timeouts, 0], name
    assert r["errors"]["exits"] == "SystemExit: 3"
    assert r["errors"]["failing"] == "KeyError: 'k'"


# --- stopping -----------------------------------------------------------------------


def test_shutdown_cancels_coroutines_on_the_own_loop_and_lets_them_clean_up(launched):
    r = launched.result("pending own")
    assert r["cleaned"] == [True]
    job = r["job"]
    assert (job["error_count"], job["running"], job["last_error"]) == (1, 0, SHUT_DOWN)
    assert r["took"] < 5.0
    assert r["loop_threads"] == []


def test_shutdown_waits_for_coroutines_on_the_app_loop(launched):
    job = launched.result("pending app")["job"]
    assert (job["run_count"], job["error_count"], job["running"]) == (1, 0, 0)


def test_shutdown_through_run_in_executor_returns(launched):
    r = launched.result("executor")
    assert r["shutdown_s"] < 2.0 and r["outer_s"] < 2.0
    assert (r["job"]["run_count"], r["job"]["error_count"]) == (1, 0)


def test_the_schedulers_own_loop_is_never_captured(launched):
    r = launched.result("not captured")
    assert {name for name, _ in r["ran"]} == {"setup", "late", "other"}
    assert all(thread == "brisklet-asyncio" for _, thread in r["ran"])
    for jobs in (r["first"], r["second"]):
        for job in jobs.values():
            assert (job["error_count"], job["last_error"]) == (0, None)


def test_fork_by_a_helper_thread_fails_clearly_in_the_child(launched):
    code, out, err = launched.finish("fork")
    assert code == 0, err
    child = next(line for line in out.splitlines() if line.startswith("child"))
    assert child == ("child True True RuntimeError: the event loop this job runs on was left "
                     "behind in the parent process when this process was forked 0")
    import json
    parent = json.loads(out.strip().splitlines()[-1])
    assert parent["status"] == 0
    assert parent["parent_runs"] >= 2 and parent["parent_errors"] == 0
