"""A process ending while its background jobs are busy, sleeping, failing
with long tracebacks, or writing to stdout and stderr.

At interpreter exit a worker caught writing to a stream could leave the
stream's lock held, and the final flush of that stream would then end the
process with "Fatal Python error: _enter_buffered_busy". The process must
exit with its own status every time, whatever the moment.
"""

import pytest

from procs import Batch, assert_clean

BATCH = Batch()


@pytest.fixture(scope="module", autouse=True)
def programs():
    BATCH.start()
    yield
    BATCH.close()


BUSY_FAILING = """
import brisklet, sys, time
delay, status = float(sys.argv[1]), int(sys.argv[2])
s = brisklet.Scheduler(max_workers=4)
def busy():
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        pass
def sleepy():
    time.sleep(0.3)
def deep(n):
    if n == 0:
        raise ValueError("x" * 10000)
    deep(n - 1)
def failing():
    deep(40)
def storm():
    raise LookupError("y" * 1000)
s.every("1s", busy)
s.every("1s", sleepy)
s.every("1s", failing)
s.every("1s", storm, max_retries=5000, retry_backoff=0)  # tracebacks back to back
s.start_background()
time.sleep(delay)
print("main done", flush=True)
sys.exit(status)
"""

# Exit at moments from before the first tick to well into the second; half
# of them with a status of their own. Twenty runs, to catch what is rare.
RUNS = [(round(0.8 + 0.07 * k, 2), 3 * (k % 2)) for k in range(20)]
for delay, status in RUNS:
    BATCH.add(("busy", delay, status), BUSY_FAILING, args=(delay, status))


@pytest.mark.parametrize("delay, status", RUNS, ids=[f"{d}s-exit{st}" for d, st in RUNS])
def test_a_process_with_busy_sleeping_failing_jobs_exits_cleanly(delay, status):
    proc = BATCH.result(("busy", delay, status))
    assert_clean(proc, status)
    assert proc.stdout == "main done\n"
    if delay >= 1.2:  # the first tick's failures were shown
        assert "ValueError: " + "x" * 10000 in proc.stderr
        assert "LookupError: " + "y" * 1000 in proc.stderr


# Coroutine jobs awaiting on an application's event loop thread when the
# program exits with a status: the workers waiting for them must let go of
# their references without touching the interpreter that is going away.
AWAITING = """
import asyncio, brisklet, sys, threading
s = brisklet.Scheduler(max_workers=2)
started = threading.Semaphore(0)
async def long_job():
    started.release()
    await asyncio.sleep(30)
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
async def register():
    s.every("1s", long_job)
    s.every("1s", long_job)
asyncio.run_coroutine_threadsafe(register(), loop).result(5)
s.start_background()
assert all(started.acquire(timeout=5) for _ in range(2))
sys.exit(7)
"""

AWAITING_RUNS = range(8)
for run in AWAITING_RUNS:
    BATCH.add(("awaiting", run), AWAITING)


@pytest.mark.parametrize("run", AWAITING_RUNS)
def test_a_process_exits_cleanly_while_coroutine_jobs_await(run):
    assert_clean(BATCH.result(("awaiting", run)), 7)


# A job that stays in Python writing to one stream for longer than the
# interpreter waits at exit for running jobs.
CHATTY = """
import brisklet, sys, time
stream, delay = sys.argv[1], float(sys.argv[2])
s = brisklet.Scheduler(max_workers=1)
def chatty():
    out = getattr(sys, stream)
    end = time.monotonic() + 3
    while time.monotonic() < end:
        out.write("chatty " + "y" * 200 + "\\n")
s.every("1s", chatty)
s.start_background()
time.sleep(delay)
print("main done", flush=True)
"""

CHATTY_RUNS = [(stream, delay) for stream in ("stdout", "stderr") for delay in (1.3, 2.1)]
for stream, delay in CHATTY_RUNS:
    BATCH.add(("chatty", stream, delay), CHATTY, args=(stream, delay), chatter="chatty ")


@pytest.mark.parametrize("stream, delay", CHATTY_RUNS,
                         ids=[f"{st}-{d}s" for st, d in CHATTY_RUNS])
def test_a_process_exits_cleanly_while_a_job_writes_without_pause(stream, delay):
    proc = BATCH.result(("chatty", stream, delay))
    assert_clean(proc)
    assert "_enter_buffered_busy" not in proc.stderr
    # print() writes the text and the newline apart: a job's line may come
    # between them.
    assert proc.stdout.count("main done") == 1


# A job still in Python a second after the exit began is interrupted with
# brisklet's own BaseException: its cleanup runs, nothing reports it as the
# job's failure, and the exit status stays the program's. One that swallows
# the interruption is left to the interpreter's own ending and cannot hold
# the exit up.
STUBBORN = """
import brisklet, sys, time
how = sys.argv[1]
s = brisklet.Scheduler(max_workers=1)
def job():
    try:
        while True:
            try:
                sum(range(1000))
            except BaseException as e:
                if how == "swallows":
                    continue
                raise
    finally:
        sys.__stdout__.write("cleanup ran\\n")
        sys.__stdout__.flush()
s.every("1s", job)
s.start_background()
time.sleep(1.3)
sys.exit(4)
"""

for how in ("leaves", "swallows"):
    BATCH.add(("stubborn", how), STUBBORN, args=(how,))


@pytest.mark.parametrize("how", ["leaves", "swallows"])
def test_a_job_still_running_at_exit_is_interrupted(how):
    proc = BATCH.result(("stubborn", how))
    assert_clean(proc, 4)
    if how == "leaves":
        assert proc.stdout == "cleanup ran\n"
    # Not the job's own failure: nothing reported.
    assert "Traceback" not in proc.stderr
    assert "_InterpreterExit" not in proc.stderr
