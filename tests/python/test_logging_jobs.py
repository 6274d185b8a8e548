"""Job failures through `logging`, as a program using the scheduler sees them.

These need the native worker to call brisklet._report (see docs/logging.md).
Until it does, each test fails on its first assertion about a record, a
message or a thread name, and is marked as an expected failure; the marks are
strict, so the tests start failing as XPASS the day the worker calls in, and
the marks must then go.
"""

import logging
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import brisklet

WORKER_NAME = re.compile(r"brisklet-worker-\d+")


def wait_for(predicate, timeout=5.0, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture(scope="module")
def run():
    """One scheduler run with a job that fails every attempt, one that times
    out and one that succeeds; the records the job logger got meanwhile."""
    logger = logging.getLogger("brisklet.job")
    handler = Collect()
    saved = logger.level, logger.propagate
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False

    seen = {"flaky": [], "fine": []}

    def flaky():
        me = threading.current_thread()
        seen["flaky"].append((me.name, [t.name for t in threading.enumerate()]))
        raise ValueError(f"attempt {len(seen['flaky'])}")

    def fine():
        seen["fine"].append(threading.current_thread().name)

    def slow():
        time.sleep(1.0)

    s = brisklet.Scheduler(max_workers=3)
    ids = {
        "flaky": s.every("1s", flaky, max_retries=2, retry_backoff=0),
        "slow": s.every("1s", slow, timeout=0.3),
        "fine": s.every("1s", fine),
    }
    try:
        s.start_background()
        wait_for(lambda: len(seen["flaky"]) >= 3 and seen["fine"])
        wait_for(lambda: any(getattr(r, "job_event", None) == "timeout" for r in handler.records),
                 timeout=1.5)
        s.shutdown()  # before the second tick, which is due at 2 s
    finally:
        logger.removeHandler(handler)
        logger.level, logger.propagate = saved
    workers_after = [t for t in threading.enumerate() if WORKER_NAME.fullmatch(t.name)]
    return ids, seen, handler.records, workers_after


def records_of(records, job_id, first=None):
    """The job's records, or the first few (a loaded machine may let a
    second tick start before shutdown)."""
    return [r for r in records if getattr(r, "job_id", None) == job_id][:first]


def test_retries_log_warnings_then_the_final_failure_as_an_error(run):
    ids, seen, records, _ = run
    flaky = records_of(records, ids["flaky"], first=3)
    assert [(r.levelno, r.job_attempt, r.job_attempts, r.job_retrying) for r in flaky] == [
        (logging.WARNING, 1, 3, True),
        (logging.WARNING, 2, 3, True),
        (logging.ERROR, 3, 3, False),
    ]
    assert [r.getMessage() for r in flaky] == [
        f"job 'flaky' (id {ids['flaky']}) failed on attempt 1 of 3; retrying",
        f"job 'flaky' (id {ids['flaky']}) failed on attempt 2 of 3; retrying",
        f"job 'flaky' (id {ids['flaky']}) failed (attempt 3 of 3)",
    ]
    for n, record in enumerate(flaky, start=1):
        assert (record.name, record.job_name) == ("brisklet.job", "flaky")
        exc_type, exc, tb = record.exc_info
        assert (exc_type, exc.args) == (ValueError, (f"attempt {n}",))
        shown = logging.Formatter().format(record)
        assert "Traceback (most recent call last):\n" in shown
        assert "in flaky\n" in shown and shown.endswith(f"ValueError: attempt {n}")


def test_a_timeout_logs_a_warning_and_a_success_logs_nothing(run):
    ids, seen, records, _ = run
    assert seen["fine"], "the successful job ran"
    timeouts = records_of(records, ids["slow"], first=1)
    assert len(timeouts) == 1
    (timeout,) = timeouts
    assert (timeout.levelno, timeout.job_event, timeout.job_timeout) == (
        logging.WARNING, "timeout", 0.3
    )  # fmt: skip
    assert timeout.getMessage() == (
        f"job 'slow' (id {ids['slow']}) timed out after 300ms; the scheduler stopped "
        "waiting on it (the callback may still be running)"
    )
    assert {r.job_id for r in records} == {ids["flaky"], ids["slow"]}


def test_jobs_run_on_named_workers_that_threading_forgets_once_they_end(run):
    ids, seen, records, workers_after = run
    names = [name for name, _ in seen["flaky"]] + seen["fine"]
    for name in names:
        assert WORKER_NAME.fullmatch(name), name
    for name, listed in seen["flaky"]:
        assert name in listed
    flaky = records_of(records, ids["flaky"], first=3)
    assert [r.threadName for r in flaky] == [name for name, _ in seen["flaky"][:3]]
    assert workers_after == []


def run_script(source, timeout=30):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


FLAKY_PROGRAM = """
import brisklet, time
{setup}
s = brisklet.Scheduler(max_workers=1)
calls = []
def flaky():
    calls.append(1)
    raise ValueError(f"attempt {{len(calls)}}")
job = s.every("1s", flaky, max_retries=1, retry_backoff=0)
s.start_background()
while len(calls) < 2:
    time.sleep(0.01)
time.sleep(0.2)
s.shutdown()
print(job)
"""


def test_an_unconfigured_program_shows_each_failure_on_stderr():
    proc = run_script(FLAKY_PROGRAM.format(setup=""))
    assert proc.returncode == 0, proc.stderr
    job = proc.stdout.strip()
    first = proc.stderr.find(
        f"job 'flaky' (id {job}) failed on attempt 1 of 2; retrying\n"
        "Traceback (most recent call last):\n"
    )
    second = proc.stderr.find(
        f"job 'flaky' (id {job}) failed (attempt 2 of 2)\nTraceback (most recent call last):\n"
    )
    assert 0 <= first < second, proc.stderr
    assert proc.stderr.count("Traceback (most recent call last):") == 2
    assert proc.stderr.count(", in flaky\n") == 2
    assert "ValueError: attempt 1\n" in proc.stderr and "ValueError: attempt 2\n" in proc.stderr


def test_a_configured_program_gets_records_and_no_second_copy_on_stderr():
    setup = (
        "import logging, sys\n"
        "logging.basicConfig(stream=sys.stdout, level=logging.INFO,\n"
        "    format='%(levelname)s|%(threadName)s|%(job_name)s|%(job_attempt)s')"
    )
    proc = run_script(FLAKY_PROGRAM.format(setup=setup))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    records = [line for line in lines if "|" in line and not line.startswith(" ")]
    fields = [r.split("|") for r in records]
    assert [(f[0], f[2], f[3]) for f in fields] == [
        ("WARNING", "flaky", "1"), ("ERROR", "flaky", "2")
    ], lines  # fmt: skip
    assert all(WORKER_NAME.fullmatch(f[1]) for f in fields), lines
    assert proc.stdout.count("Traceback (most recent call last):") == 2
    assert "Traceback" not in proc.stderr


@pytest.mark.parametrize("raising", ["sys.exit(7)", "raise KeyboardInterrupt"])
def test_a_handler_that_raises_changes_neither_the_job_nor_the_exit_status(raising):
    proc = run_script(
        f"""
        import brisklet, logging, sys, time

        class Leave(logging.Handler):
            def emit(self, record):
                print("handler called", flush=True)
                {raising}

        logging.getLogger("brisklet.job").addHandler(Leave())
        s = brisklet.Scheduler(max_workers=1)
        def failing():
            raise ValueError("job failed")
        job = s.every("1s", failing)
        s.start_background()
        time.sleep(2.5)
        s.shutdown()
        (info,) = s.list_jobs()
        print(info["error_count"], info["last_error"])
        print("alive")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "handler called", "handler called", "2 ValueError: job failed", "alive"
    ]  # fmt: skip
    assert proc.stderr.count("Exception ignored while logging that job 'failing'") == 2
