"""`async def` jobs through the scheduler, as an application sees them.

Every scenario runs in its own Python process with a time bound (a fault in
this area is as likely to hang or crash as to give a wrong count), and all of
them start together when the first test asks for one, so the file costs
about as long as its slowest scenario. A scenario is a plain function below;
it prints what it observed as one line of JSON, which the tests read.

The shortest interval is one second: each scenario lets its jobs tick at
about 1 s and 2 s after registration.
"""

import asyncio
import json
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import brisklet

HERE = Path(__file__).resolve().parent
CRASH_TEXTS = ("Fatal Python error", "terminate called", "Segmentation fault")
BOUND = 40.0  # seconds any scenario may take, start-up included
RUN_FOR = 2.6  # ticks at about 1 s and 2 s, and time to finish them

def report(**observed):
    print(json.dumps(observed), flush=True)


def jobs_by_name(s):
    return {j["name"]: j for j in s.list_jobs()}


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


# --- scenarios (each runs in its own process) --------------------------------


def scenario_own_loop():
    """No application loop: one worker (max_workers=1) and its own loop."""
    s = brisklet.Scheduler(max_workers=1)
    loops, threads = [], []
    attempts = []
    slow_runs = []

    async def ok():
        await asyncio.sleep(0.01)
        loops.append(asyncio.get_running_loop())
        threads.append(threading.current_thread().name)

    async def fail():
        attempts.append(time.monotonic())
        await asyncio.sleep(0)
        raise ValueError("boom")

    async def slow():
        began = time.monotonic()
        try:
            await asyncio.sleep(5)
        finally:
            slow_runs.append(time.monotonic() - began)

    s.every("1s", ok)
    s.every("1s", fail, max_retries=1, retry_backoff=0)
    s.every("1s", slow, timeout=0.3)
    s.start_background()
    time.sleep(RUN_FOR)
    s.shutdown()
    report(
        jobs=jobs_by_name(s),
        ok_runs=len(loops),
        same_loop=len(loops) == 2 and loops[0] is loops[1],
        one_thread=len(set(threads)) == 1,
        fail_attempts=len(attempts),
        slow_runs=slow_runs,
    )


def scenario_app_loop():
    """An application's loop in the main thread, captured two ways: by
    registering inside it, and by starting the scheduler inside it."""
    seen = {"inside": [], "outside": []}
    order = []
    outside = brisklet.Scheduler(max_workers=2)

    @outside.every("1s")
    async def registered_outside():
        await asyncio.sleep(0)
        seen["outside"].append((asyncio.get_running_loop() is app["loop"],
                                threading.current_thread() is threading.main_thread()))

    app = {}

    async def main():
        app["loop"] = asyncio.get_running_loop()
        lock = asyncio.Lock()
        inside = brisklet.Scheduler(max_workers=2)

        @inside.every("1s")
        async def registered_inside():
            seen["inside"].append((asyncio.get_running_loop() is app["loop"],
                                   threading.current_thread() is threading.main_thread()))
            order.append("job waits")
            async with lock:  # held by the app at the first tick
                order.append("job has it")

        # Started from a thread with no loop: the jobs' own capture decides.
        await asyncio.to_thread(inside.start_background)
        # Started inside the loop: captures it for jobs registered outside one.
        outside.start_background()

        began = time.monotonic()
        beats = [began]
        async with lock:
            order.append("app holds")
            while time.monotonic() - began < 1.5:
                await asyncio.sleep(0.01)
                beats.append(time.monotonic())
            order.append("app releases")
        while time.monotonic() - began < RUN_FOR:
            await asyncio.sleep(0.01)
            beats.append(time.monotonic())
        await asyncio.to_thread(inside.shutdown)
        await asyncio.to_thread(outside.shutdown)
        app["inside"] = jobs_by_name(inside)["registered_inside"]
        app["max_gap"] = max(b - a for a, b in zip(beats, beats[1:]))

    asyncio.run(main())
    report(seen=seen, order=order, inside=app["inside"],
           outside=jobs_by_name(outside)["registered_outside"], max_gap=app["max_gap"])


def scenario_closed_loop():
    """Jobs registered inside asyncio.run(), whose loop is closed by the time they tick."""
    s = brisklet.Scheduler(max_workers=1)
    ran = []

    async def job():
        ran.append(True)

    async def register():
        s.every("1s", job, max_retries=1, retry_backoff=0)

    asyncio.run(register())
    s.start_background()
    failed = wait_for(lambda: s.list_jobs()[0]["error_count"] >= 1, timeout=5)
    began = time.monotonic()
    s.shutdown()
    report(failed=failed, ran=bool(ran), job=s.list_jobs()[0],
           shutdown_s=time.monotonic() - began)


def scenario_shutdown_from_job(how, where):
    """A coroutine job stops its own scheduler."""
    returned = threading.Event()
    calls = []

    def make(s):
        async def stopper():
            calls.append(1)
            if how == "direct":
                s.shutdown()
                returned.set()
            else:
                # Set by the thread: on the scheduler's own loop the job is
                # cancelled as the scheduler stops, right after this call.
                await asyncio.to_thread(lambda: (s.shutdown(), returned.set()))
        return stopper

    if where == "own loop":
        s = brisklet.Scheduler(max_workers=2)
        s.every("1s", make(s))
        s.start_background()
        ok = returned.wait(5)
        began = time.monotonic()
        s.shutdown()  # from outside: joins the loop
        report(returned=ok, calls=len(calls), outer_shutdown_s=time.monotonic() - began)
        return

    async def main():
        s = brisklet.Scheduler(max_workers=2)
        s.every("1s", make(s))
        s.start_background()
        ok = await asyncio.to_thread(returned.wait, 5)
        began = time.monotonic()
        await asyncio.to_thread(s.shutdown)
        report(returned=ok, calls=len(calls), outer_shutdown_s=time.monotonic() - began)

    asyncio.run(main())


def scenario_exit_in_flight(where):
    """The program ends while coroutine jobs are in the middle of an await."""
    s = brisklet.Scheduler(max_workers=2)
    started = threading.Semaphore(0)

    async def long_job():
        print("started", flush=True)
        started.release()
        await asyncio.sleep(30)

    def both_started():
        return all(started.acquire(timeout=5) for _ in range(2))

    if where == "own loop":
        s.every("1s", long_job)
        s.every("1s", long_job)
        s.start_background()
        both_started()
    elif where == "app loop thread":
        loop = asyncio.new_event_loop()
        threading.Thread(target=loop.run_forever, daemon=True).start()

        async def register():
            s.every("1s", long_job)
            s.every("1s", long_job)

        asyncio.run_coroutine_threadsafe(register(), loop).result(5)
        s.start_background()
        both_started()
    else:  # asyncio.run() returns, closing the loop the jobs run on
        async def main():
            s.every("1s", long_job)
            s.every("1s", long_job)
            s.start_background()
            await asyncio.to_thread(both_started)

        asyncio.run(main())
    sys.exit(7)


SCENARIOS = {
    "own loop": ("scenario_own_loop",),
    "app loop": ("scenario_app_loop",),
    "closed loop": ("scenario_closed_loop",),
    **{f"shutdown {how} on {where}": ("scenario_shutdown_from_job", how, where)
       for how in ("direct", "to_thread") for where in ("own loop", "app loop")},
    **{f"exit on {where}": ("scenario_exit_in_flight", where)
       for where in ("own loop", "app loop thread", "asyncio.run returns")},
}


# --- running them ------------------------------------------------------------


class Launched:
    """Every scenario of a test module, started together."""

    def __init__(self, scenarios=None, module="test_async_jobs"):
        self.procs = {}
        for key, (fn, *args) in (SCENARIOS if scenarios is None else scenarios).items():
            call = f"import {module} as t; t.{fn}(*{args!r})"
            self.procs[key] = subprocess.Popen(
                [sys.executable, "-c", call], cwd=HERE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True)
        self.started = time.monotonic()

    def finish(self, key):
        """(exit status, stdout, stderr) of a scenario, killing it past the bound."""
        proc = self.procs[key]
        try:
            out, err = proc.communicate(timeout=max(1.0, self.started + BOUND - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            pytest.fail(f"{key}: still running after {BOUND} s\n{out}\n{err}")
        for text in CRASH_TEXTS:
            assert text not in err, err
        return proc.returncode, out, err

    def result(self, key):
        code, out, err = self.finish(key)
        assert code == 0, err
        return json.loads(out.strip().splitlines()[-1])

    def kill_all(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.kill()
                proc.communicate()


@pytest.fixture(scope="module")
def launched():
    runs = Launched()
    yield runs
    runs.kill_all()


# --- no application loop -------------------------------------------------------


def test_body_runs_and_counts_a_run(launched):
    r = launched.result("own loop")
    assert r["ok_runs"] == 2
    job = r["jobs"]["ok"]
    assert (job["run_count"], job["error_count"], job["last_error"]) == (2, 0, None)


def test_exception_is_counted_and_retried(launched):
    r = launched.result("own loop")
    job = r["jobs"]["fail"]
    assert r["fail_attempts"] == 4  # two ticks, one retry each
    assert (job["run_count"], job["error_count"]) == (0, 2)
    assert job["last_error"] == "ValueError: boom"


def test_timeout_cancels_and_frees_the_slot(launched):
    r = launched.result("own loop")
    job = r["jobs"]["slow"]
    # Both ticks started (the first one's place was free again) and both
    # were cancelled at their timeout, running their `finally`. The timeout
    # counts from the hand-out, a little before the coroutine starts.
    assert len(r["slow_runs"]) == 2
    assert all(0.15 <= d < 1.0 for d in r["slow_runs"]), r["slow_runs"]
    assert (job["timeout_count"], job["error_count"], job["run_count"]) == (2, 2, 0)
    assert (job["running"], job["coalesced_count"]) == (0, 0)


def test_coroutines_keep_one_loop_between_runs(launched):
    r = launched.result("own loop")
    assert r["one_thread"] and r["same_loop"]


# --- the application's loop --------------------------------------------------


def test_jobs_registered_inside_a_loop_run_on_it(launched):
    r = launched.result("app loop")
    # (on the app's loop, on the thread that runs it) for each run
    assert r["seen"]["inside"] == [[True, True], [True, True]]
    assert r["order"] == ["app holds", "job waits", "app releases", "job has it",
                          "job waits", "job has it"]
    assert (r["inside"]["run_count"], r["inside"]["error_count"]) == (2, 0)


def test_start_background_inside_a_loop_captures_it_for_the_other_jobs(launched):
    r = launched.result("app loop")
    assert r["seen"]["outside"] == [[True, True], [True, True]]
    assert (r["outside"]["run_count"], r["outside"]["error_count"]) == (2, 0)


def test_the_app_loop_is_never_blocked_by_the_workers(launched):
    r = launched.result("app loop")
    # Measured while jobs ran on it and workers waited for them.
    assert len(r["seen"]["inside"]) == len(r["seen"]["outside"]) == 2
    assert r["max_gap"] < 0.25


def test_closed_app_loop_fails_clearly_without_hanging(launched):
    r = launched.result("closed loop")
    assert r["failed"] and not r["ran"]
    assert r["job"]["last_error"] == "RuntimeError: the event loop this job runs on is closed"
    assert r["job"]["run_count"] == 0
    assert r["shutdown_s"] < 2.0


# --- stopping ----------------------------------------------------------------


@pytest.mark.parametrize("how", ["direct", "to_thread"])
@pytest.mark.parametrize("where", ["own loop", "app loop"])
def test_shutdown_from_inside_a_coroutine_job_returns(launched, how, where):
    r = launched.result(f"shutdown {how} on {where}")
    assert r["returned"], "shutdown() called from the job did not return"
    assert r["calls"] == 1  # no tick after the stop
    assert r["outer_shutdown_s"] < 2.0


@pytest.mark.parametrize("where", ["own loop", "app loop thread", "asyncio.run returns"])
def test_interpreter_exit_with_coroutine_jobs_in_flight(launched, where):
    code, out, err = launched.finish(f"exit on {where}")
    assert out.count("started") == 2, "the jobs were not in flight at exit"
    assert code == 7, err
