"""brisklet._aio on its own: awaiting a job's awaitable from a worker thread.

Plain threads stand in for the native workers; an event loop running on
another thread stands in for the application's. Cases whose fault would be a
hang (a loop that is closed, stopped or stops under a running job) run in a
subprocess with a time bound.
"""

import asyncio
import gc
import importlib.util
import json
import queue
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import pytest

try:
    from brisklet import _aio
except ImportError:  # an installed brisklet built before the module existed
    _source = Path(__file__).resolve().parents[2] / "python" / "brisklet" / "_aio.py"
    _found = importlib.util.spec_from_file_location("brisklet_aio_source", _source)
    _aio = importlib.util.module_from_spec(_found)
    _found.loader.exec_module(_aio)

WAIT = 10.0  # bound on any single wait in these tests

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


class Worker:
    """A plain thread that runs the calls given to it one after another, as a
    native worker runs its jobs, and closes its loop when it ends."""

    def __init__(self):
        self.calls = queue.Queue()
        self.thread = threading.Thread(target=self._serve, name="test-worker", daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            item = self.calls.get()
            if item is None:
                _aio.close_thread_loop()
                return
            fn, args, box, done = item
            try:
                box.append((True, fn(*args)))
            except BaseException as exc:  # noqa: BLE001 - handed to the caller
                box.append((False, exc))
            done.set()

    def call(self, fn, *args):
        box, done = [], threading.Event()
        self.calls.put((fn, args, box, done))
        assert done.wait(WAIT), "the worker did not return"
        ok, value = box[0]
        if not ok:
            raise value
        return value

    def run(self, awaitable_or_factory, loop=None, timeout=None, token="tok"):
        """_aio.run on this worker; a factory is called there first, as a
        job's callable is."""

        def attempt():
            aw = awaitable_or_factory() if callable(awaitable_or_factory) else awaitable_or_factory
            return _aio.run(aw, loop, timeout, token)

        return self.call(attempt)

    def close(self):
        self.calls.put(None)
        self.thread.join(WAIT)
        assert not self.thread.is_alive()


@pytest.fixture
def worker():
    w = Worker()
    yield w
    w.close()


@pytest.fixture
def app_loop():
    """An application's event loop, running on its own thread."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, name="app-loop", daemon=True)
    thread.start()
    on_loop(loop, asyncio.sleep(0))  # running before the test starts
    yield loop
    loop.call_soon_threadsafe(loop.stop)
    thread.join(WAIT)
    loop.close()


def on_loop(loop, coro):
    """Runs coro on the application's loop from this thread and returns its result."""
    return asyncio.run_coroutine_threadsafe(coro, loop).result(WAIT)


@pytest.fixture(params=["own loop", "app loop"])
def target(request):
    """Where the awaitable runs: None (the worker's own loop) or the app's loop."""
    if request.param == "own loop":
        return None
    return request.getfixturevalue("app_loop")


# --- outcomes ---------------------------------------------------------------


def test_body_runs_to_completion(worker, target):
    seen = []

    async def job():
        seen.append("start")
        await asyncio.sleep(0.05)
        seen.append("end")
        return "ignored"

    assert worker.run(job, target) is None
    assert seen == ["start", "end"]


@pytest.mark.parametrize("exc", [
    ValueError("boom"),
    KeyError("k"),
    asyncio.CancelledError("raised by the job itself"),
    SystemExit(3),
    KeyboardInterrupt(),
], ids=lambda e: type(e).__name__)
def test_exception_propagates_unchanged_and_the_loop_survives(worker, target, exc):
    async def job():
        await asyncio.sleep(0.01)
        raise exc

    with pytest.raises(BaseException) as caught:
        worker.run(job, target)
    if isinstance(exc, asyncio.CancelledError) and sys.version_info < (3, 11):
        # A 3.10 task reports its cancellation as a new CancelledError whose
        # context is the one the coroutine raised.
        assert type(caught.value) is asyncio.CancelledError
        assert caught.value.__context__ is exc
    else:
        assert caught.value is exc
    # SystemExit and KeyboardInterrupt must not have stopped the app's loop,
    # nor left the worker's own loop unusable.
    if target is not None:
        assert target.is_running()
    seen = []

    async def after():
        seen.append(asyncio.get_running_loop())

    worker.run(after, target)
    assert len(seen) == 1


class Slow:
    """A job that outlives its timeout; `react` decides what it does when cancelled."""

    def __init__(self, react):
        self.react = react
        self.cleaned_up = None

    async def __call__(self):
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            if self.react == "swallow":
                return
            raise ValueError("failed while cancelled") if self.react == "raise" else None
        finally:
            await asyncio.sleep(0.1)  # cleanup that itself awaits
            self.cleaned_up = time.monotonic()


@pytest.mark.parametrize("react", ["propagate", "swallow", "raise"])
def test_timeout_cancels_and_waits_for_the_cleanup(worker, target, react):
    job = Slow(react)
    began = time.monotonic()
    with pytest.raises(_aio.TimedOut) as caught:
        worker.run(job, target, timeout=0.3)
    raised = time.monotonic()
    assert job.cleaned_up is not None and job.cleaned_up <= raised
    assert 0.3 <= raised - began < 0.3 + 0.1 + 1.0
    if react == "raise":
        assert isinstance(caught.value.__cause__, ValueError)


@pytest.mark.parametrize("timeout", [0, -1.5])
def test_timeout_not_positive_cancels_at_once(worker, target, timeout):
    ran = []

    async def job():
        ran.append(True)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        began = time.monotonic()
        with pytest.raises(_aio.TimedOut):
            worker.run(job, target, timeout=timeout)
        assert time.monotonic() - began < 0.5
        gc.collect()
    assert ran == []
    assert not [w for w in caught if "never awaited" in str(w.message)]


def test_a_finished_run_leaves_no_timer_behind(worker, target):
    # A deadline from a run that finished in time must not cancel later work.
    async def quick():
        await asyncio.sleep(0.01)

    worker.run(quick, target, timeout=0.2)
    slept = []

    async def longer():
        await asyncio.sleep(0.5)
        slept.append(True)

    worker.run(longer, target)
    assert slept == [True]


# --- other awaitables ---------------------------------------------------------


class AwaitMe:
    """Not a coroutine: an object with __await__."""

    def __init__(self):
        self.token = "unset"

    def __await__(self):
        yield from asyncio.sleep(0.02).__await__()
        self.token = _aio.current_token()


def test_object_with_await(worker, target):
    aw = AwaitMe()
    worker.run(aw, target)
    assert aw.token == "tok"


def test_future_of_the_loop_it_runs_on(worker, target):
    if target is None:
        # The worker's loop is its current event loop once it has one, so a
        # callable may create futures on it before they are awaited.
        worker.run(asyncio.sleep(0))
        loop = worker.call(asyncio.get_event_loop)
        fut = worker.call(loop.create_future)
        worker.call(lambda: loop.call_later(0.05, fut.set_result, "x"))
    else:
        async def make():
            f = asyncio.get_running_loop().create_future()
            asyncio.get_running_loop().call_later(0.05, f.set_result, "x")
            return f

        fut = on_loop(target, make())
    began = time.monotonic()
    assert worker.run(fut, target) is None
    assert fut.result() == "x"
    assert time.monotonic() - began >= 0.04


# --- the application's loop -------------------------------------------------


def test_runs_on_the_given_loop_and_shares_its_lock(worker, app_loop):
    lock = on_loop(app_loop, _make_lock())
    order = []

    async def app_holds_lock():
        async with lock:
            order.append("app has it")
            await asyncio.sleep(0.2)
            order.append("app releases")

    async def job():
        order.append(("job loop is app loop", asyncio.get_running_loop() is app_loop))
        async with lock:  # contended: fails on any other loop
            order.append("job has it")

    holder = asyncio.run_coroutine_threadsafe(app_holds_lock(), app_loop)
    while not order:
        time.sleep(0.005)
    worker.run(job, app_loop)
    holder.result(WAIT)
    assert order == ["app has it", ("job loop is app loop", True), "app releases", "job has it"]


async def _make_lock():
    return asyncio.Lock()


def test_the_app_loop_keeps_turning_while_a_worker_waits(worker, app_loop):
    beats = []
    job_done = threading.Event()

    async def heartbeat():
        while not job_done.is_set():
            beats.append(time.monotonic())
            await asyncio.sleep(0.01)

    hb = asyncio.run_coroutine_threadsafe(heartbeat(), app_loop)

    async def job():
        await asyncio.sleep(0.4)

    worker.run(job, app_loop)
    job_done.set()
    hb.result(WAIT)
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    assert len(beats) >= 10
    assert max(gaps) < 0.25


def test_concurrent_jobs_on_one_loop_keep_their_own_tokens(app_loop):
    workers = [Worker() for _ in range(4)]
    seen = {}

    def job_for(token):
        async def job():
            for _ in range(10):
                seen.setdefault(token, set()).add(_aio.current_token())
                await asyncio.sleep(0.005)
        return job

    results = []
    threads = [threading.Thread(target=lambda w=w, t=t: results.append(
        w.run(job_for(t), app_loop, token=t))) for t, w in enumerate(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    for w in workers:
        w.close()
    assert results == [None] * 4
    assert seen == {t: {t} for t in range(4)}


# --- the worker's own loop -----------------------------------------------


async def running_loop():
    return asyncio.get_running_loop()


def capture_loop(seen):
    async def job():
        seen.append(asyncio.get_running_loop())
    return job


def test_one_loop_per_worker_for_its_whole_life(worker):
    seen = []
    worker.run(capture_loop(seen))
    worker.run(capture_loop(seen))
    assert seen[0] is seen[1]
    assert worker.call(asyncio.get_event_loop) is seen[0]  # its current loop

    other = Worker()
    try:
        other.run(capture_loop(seen))
    finally:
        other.close()
    assert seen[2] is not seen[0]
    assert seen[2].is_closed()  # closed as that worker ended
    assert not seen[0].is_closed()


def test_close_thread_loop_closes_and_forgets(worker):
    seen = []
    worker.run(capture_loop(seen))
    worker.call(_aio.close_thread_loop)
    assert seen[0].is_closed()
    worker.call(_aio.close_thread_loop)  # nothing left to close
    worker.run(capture_loop(seen))
    assert seen[1] is not seen[0] and not seen[1].is_closed()


def test_close_thread_loop_without_a_loop_is_quiet():
    assert Worker().call(_aio.close_thread_loop) is None


def test_close_thread_loop_finalises_what_jobs_left_behind(worker):
    cleaned = []

    async def ticker():
        try:
            while True:
                yield
                await asyncio.sleep(0)
        finally:
            cleaned.append("async generator")

    async def forever():
        try:
            await asyncio.sleep(30)
        finally:
            cleaned.append("task")

    kept = {}

    async def job():
        gen = ticker()
        await gen.__anext__()
        kept["gen"] = gen  # left suspended
        kept["task"] = asyncio.get_running_loop().create_task(forever())
        await asyncio.sleep(0)

    worker.run(job)
    assert cleaned == []
    began = time.monotonic()
    worker.call(_aio.close_thread_loop)
    assert sorted(cleaned) == ["async generator", "task"]
    assert time.monotonic() - began < 1.0


def test_a_client_made_in_one_run_works_in_the_next(worker):
    conn = {}

    async def connect():
        async def echo(reader, writer):
            writer.write(await reader.readline())
            await writer.drain()
            writer.close()

        conn["server"] = await asyncio.start_server(echo, "127.0.0.1", 0)
        port = conn["server"].sockets[0].getsockname()[1]
        conn["reader"], conn["writer"] = await asyncio.open_connection("127.0.0.1", port)

    async def use():
        conn["writer"].write(b"hello\n")
        await conn["writer"].drain()
        conn["echo"] = await conn["reader"].readline()
        conn["writer"].close()
        conn["server"].close()
        await conn["server"].wait_closed()

    worker.run(connect)
    worker.run(use)
    assert conn["echo"] == b"hello\n"


# --- the scheduler's token ---------------------------------------------------


def token_here():
    return _aio.current_token()


@pytest.mark.parametrize("where", ["coroutine", "called function", "to_thread"])
def test_token_inside_the_job(worker, target, where):
    seen = []

    async def job():
        await asyncio.sleep(0)
        if where == "coroutine":
            seen.append(_aio.current_token())
        elif where == "called function":
            seen.append(token_here())
        else:
            seen.append(await asyncio.to_thread(token_here))

    worker.run(job, target, token=("scheduler", 7))
    assert seen == [("scheduler", 7)]


def test_no_token_outside_a_job(worker, app_loop):
    async def job():
        await asyncio.sleep(0.1)

    async def bystander():
        # Runs on the app's loop while the job does, but is not the job.
        await asyncio.sleep(0.05)
        return _aio.current_token()

    other = asyncio.run_coroutine_threadsafe(bystander(), app_loop)
    worker.run(job, app_loop, token="A")
    worker.run(job, None, token="B")
    assert other.result(WAIT) is None
    assert worker.call(_aio.current_token) is None  # the worker, between jobs
    assert _aio.current_token() is None


# --- loops that cannot run the job (subprocess: the fault would be a hang) ---

SCENARIO = r"""
import asyncio, importlib.util, json, sys, threading, time
found = importlib.util.spec_from_file_location("_aio", sys.argv[1])
_aio = importlib.util.module_from_spec(found)
found.loader.exec_module(_aio)
case = sys.argv[2]
ran = []

async def job():
    ran.append("start")
    try:
        await asyncio.sleep(30)
    finally:
        ran.append("finally")

def start_loop():
    loop = asyncio.new_event_loop()
    t = threading.Thread(target=loop.run_forever, daemon=True)
    t.start()
    while not loop.is_running():
        time.sleep(0.001)
    return loop, t

def on_worker(fn):
    out = {}
    def body():
        began = time.monotonic()
        try:
            fn()
            out["outcome"] = "returned"
        except BaseException as e:
            out["outcome"] = type(e).__name__
            out["text"] = str(e)
        out["elapsed"] = time.monotonic() - began
    w = threading.Thread(target=body)
    w.start()
    return w, out

if case == "closed":
    loop = asyncio.new_event_loop()
    loop.close()
    w, out = on_worker(lambda: _aio.run(job(), loop, None, "tok"))
    w.join()
elif case == "never started":
    loop = asyncio.new_event_loop()
    w, out = on_worker(lambda: _aio.run(job(), loop, 5.0, "tok"))
    w.join()
elif case in ("stops", "closes"):
    loop, t = start_loop()
    w, out = on_worker(lambda: _aio.run(job(), loop, None, "tok"))
    while not ran:
        time.sleep(0.005)
    stopped = time.monotonic()
    loop.call_soon_threadsafe(loop.stop)
    t.join()
    if case == "closes":
        loop.close()
    w.join()
    out["after_stop"] = time.monotonic() - stopped
    if case == "stops":
        # The abandoned job is cancelled once the loop runs again.
        loop.run_until_complete(asyncio.sleep(0.1))
elif case == "app exits":
    # asyncio.run() cancels every task it leaves behind, the job's included.
    holder = {}
    async def main():
        loop = asyncio.get_running_loop()
        holder["w"], holder["out"] = on_worker(lambda: _aio.run(job(), loop, None, "tok"))
        while not ran:
            await asyncio.sleep(0.005)
    asyncio.run(main())
    holder["w"].join()
    out = holder["out"]
elif case == "from inside its loop":
    loop, t = start_loop()
    async def call_run_here():
        _aio.run(job(), asyncio.get_running_loop(), None, "tok")
    w, out = on_worker(lambda: asyncio.run_coroutine_threadsafe(call_run_here(), loop).result())
    w.join()
out["ran"] = ran
print(json.dumps(out))
"""


STOPPED = "the event loop this job runs on stopped while the job was running"


LOOP_CASES = [
    ("closed", {("RuntimeError", "the event loop this job runs on is closed")}, [[]]),
    ("never started", {("RuntimeError", "the event loop this job runs on is not running")}, [[]]),
    ("stops", {("RuntimeError", STOPPED)}, [["start", "finally"]]),
    # The abandoned task may be finalised (and its finally run) by the
    # garbage collector before the scenario reports.
    ("closes", {("RuntimeError", "the event loop this job runs on was closed while the job was "
                 "running")}, [["start"], ["start", "finally"]]),
    # asyncio.run() stops the loop for a moment between its main coroutine and
    # cancelling what is left: a worker may look in that moment.
    ("app exits", {("CancelledError", ""), ("RuntimeError", STOPPED)}, [["start", "finally"]]),
    ("from inside its loop", {("RuntimeError", "brisklet cannot wait for a job's awaitable "
                               "from inside a running event loop")}, [[]]),
]


@pytest.mark.parametrize("case, outcomes, ran", [pytest.param(*c, id=c[0]) for c in LOOP_CASES])
def test_loop_that_cannot_run_the_job_fails_promptly(case, outcomes, ran):
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", SCENARIO, _aio.__file__, case],
                          capture_output=True, text=True, timeout=20)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert (out["outcome"], out["text"]) in outcomes
    assert out["ran"] in ran
    assert out["elapsed"] < 3.0
    if "after_stop" in out:
        assert out["after_stop"] < 0.5  # noticed within a few slices
    # Coroutines that never ran were closed, not left to warn.
    assert "was never awaited" not in proc.stderr
