"""brisklet._report, called the way the native worker calls it.

No scheduler is involved: the functions are called directly, from the test's
thread or from threads started with `_thread.start_new_thread`, which
`threading` sees the way it sees a native worker (as a dummy thread).
"""

import _thread
import logging
import re
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

from brisklet import _report

JOB_ID = "1f0c6b52-3d1e-4a7b-9c0d-2e8f4a6b1c3d"
EXTRA_KEYS = (
    "job_id", "job_name", "job_event", "job_attempt", "job_attempts", "job_retrying", "job_timeout"
)  # fmt: skip


def sync_orders_body():
    raise ConnectionError("database unreachable")


def raised():
    try:
        sync_orders_body()
    except ConnectionError as exc:
        return exc


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


class JobLog:
    """The job logger with a collecting handler, and whatever handlers and
    filters a test adds, all taken off again afterwards."""

    def __init__(self):
        self.logger = logging.getLogger("brisklet.job")
        self.collect = Collect()
        self.added = []
        self.saved = self.logger.level, self.logger.propagate
        self.logger.setLevel(logging.DEBUG)
        self.logger.propagate = False
        self.add(self.collect)

    @property
    def records(self):
        return self.collect.records

    def add(self, handler, first=False):
        self.added.append(handler)
        if first:
            self.logger.handlers.insert(0, handler)
        else:
            self.logger.addHandler(handler)

    def add_filter(self, filter):
        self.added.append(filter)
        self.logger.addFilter(filter)

    def remove_all_but_collect(self):
        for item in self.added:
            if item is not self.collect:
                self.logger.removeHandler(item)
                self.logger.removeFilter(item)

    def close(self):
        self.remove_all_but_collect()
        self.logger.removeHandler(self.collect)
        self.logger.level, self.logger.propagate = self.saved


@pytest.fixture
def job_log():
    log = JobLog()
    yield log
    log.close()


def extras(record):
    return {k: getattr(record, k) for k in EXTRA_KEYS}


@pytest.mark.parametrize(
    "attempt, attempts, retrying, level, message, event",
    [
        (1, 3, True, logging.WARNING,
         f"job 'sync_orders' (id {JOB_ID}) failed on attempt 1 of 3; retrying", "retry"),
        (3, 3, False, logging.ERROR,
         f"job 'sync_orders' (id {JOB_ID}) failed (attempt 3 of 3)", "failed"),
        (1, 1, False, logging.ERROR,
         f"job 'sync_orders' (id {JOB_ID}) failed (attempt 1 of 1)", "failed"),
        # A retry wait cut short by shutdown() ends the execution early.
        (2, 4, False, logging.ERROR,
         f"job 'sync_orders' (id {JOB_ID}) failed (attempt 2 of 4)", "failed"),
    ],
)
def test_failed_attempt_is_one_record_with_traceback_and_fields(
    job_log, attempt, attempts, retrying, level, message, event
):
    exc = raised()
    assert _report.attempt_failed(JOB_ID, "sync_orders", attempt, attempts, exc, retrying) is None
    (record,) = job_log.records
    assert (record.name, record.levelno, record.getMessage()) == ("brisklet.job", level, message)
    assert record.exc_info == (ConnectionError, exc, exc.__traceback__)
    assert extras(record) == {
        "job_id": JOB_ID,
        "job_name": "sync_orders",
        "job_event": event,
        "job_attempt": attempt,
        "job_attempts": attempts,
        "job_retrying": retrying,
        "job_timeout": None,
    }
    shown = logging.Formatter("%(levelname)s %(message)s").format(record)
    assert shown.startswith(f"{logging.getLevelName(level)} {message}\nTraceback (most recent call last):\n")
    assert "in sync_orders_body\n" in shown
    assert shown.endswith("ConnectionError: database unreachable")


def test_timeout_is_a_warning_naming_the_limit(job_log):
    assert _report.timed_out(JOB_ID, "sync_orders", 1.5, "1.5s") is None
    (record,) = job_log.records
    assert (record.name, record.levelno) == ("brisklet.job", logging.WARNING)
    assert record.getMessage() == (
        f"job 'sync_orders' (id {JOB_ID}) timed out after 1.5s; the scheduler stopped "
        "waiting on it (the callback may still be running)"
    )
    assert record.exc_info is None
    assert extras(record) == {
        "job_id": JOB_ID,
        "job_name": "sync_orders",
        "job_event": "timeout",
        "job_attempt": None,
        "job_attempts": None,
        "job_retrying": False,
        "job_timeout": 1.5,
    }


def test_one_field_format_serves_every_kind_of_record(job_log):
    # A structured format naming the job fields must not fail on any of them.
    exc = raised()
    _report.attempt_failed(JOB_ID, "a", 1, 2, exc, True)
    _report.attempt_failed(JOB_ID, "a", 2, 2, exc, False)
    _report.timed_out(JOB_ID, "a", 0.25, "250ms")
    fmt = logging.Formatter(
        "%(levelname)s id=%(job_id)s name=%(job_name)s event=%(job_event)s "
        "attempt=%(job_attempt)s/%(job_attempts)s retrying=%(job_retrying)s "
        "timeout=%(job_timeout)s"
    )
    assert [fmt.format(r).splitlines()[0] for r in job_log.records] == [
        f"WARNING id={JOB_ID} name=a event=retry attempt=1/2 retrying=True timeout=None",
        f"ERROR id={JOB_ID} name=a event=failed attempt=2/2 retrying=False timeout=None",
        f"WARNING id={JOB_ID} name=a event=timeout attempt=None/None retrying=False timeout=0.25",
    ]


def test_levels_are_routed_through_the_brisklet_logger(job_log):
    # Configuring the parent "brisklet" logger governs the job records.
    job_log.logger.setLevel(logging.NOTSET)
    parent = logging.getLogger("brisklet")
    old = parent.level
    parent.setLevel(logging.ERROR)
    try:
        exc = raised()
        _report.attempt_failed(JOB_ID, "j", 1, 2, exc, True)
        _report.timed_out(JOB_ID, "j", 1.0, "1s")
        _report.attempt_failed(JOB_ID, "j", 2, 2, exc, False)
    finally:
        parent.setLevel(old)
    assert [(r.levelno, r.job_attempt) for r in job_log.records] == [(logging.ERROR, 2)]


def test_documented_fields_are_the_fields(job_log):
    page = Path(__file__).resolve().parents[2] / "docs" / "logging.md"
    if not page.exists():
        pytest.skip(f"no docs/ beside the tests ({page.parent})")
    lines = page.read_text(encoding="utf-8").splitlines()
    start = lines.index("| Field | Type | Value |")
    documented = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        documented.append(re.match(r"\| `(\w+)` \|", line).group(1))
    _report.timed_out(JOB_ID, "j", 1.0, "1s")
    _report.attempt_failed(JOB_ID, "j", 1, 1, raised(), False)
    # "message" and "asctime" appear once any formatter has seen the record.
    plain = set(vars(logging.makeLogRecord({}))) | {"message", "asctime"}
    for record in job_log.records:
        assert sorted(set(vars(record)) - plain) == sorted(documented)


def run_script(source, timeout=20):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def test_unconfigured_logging_prints_message_and_traceback_on_stderr():
    proc = run_script(
        """
        from brisklet import _report

        def sync_orders():
            raise ConnectionError("database unreachable")

        try:
            sync_orders()
        except ConnectionError as e:
            exc = e
        _report.attempt_failed("ID", "sync_orders", 1, 2, exc, True)
        _report.attempt_failed("ID", "sync_orders", 2, 2, exc, False)
        _report.timed_out("ID", "sync_orders", 0.5, "500ms")
        print("done")
        """
    )
    assert (proc.returncode, proc.stdout) == (0, "done\n"), proc.stderr
    tb = (
        "Traceback (most recent call last):\n"
        '  File "<string>", line 8, in <module>\n'
    )
    err = proc.stderr
    # In this order; index() raises if one is missing.
    first = err.index("job 'sync_orders' (id ID) failed on attempt 1 of 2; retrying\n" + tb)
    err.index("job 'sync_orders' (id ID) failed (attempt 2 of 2)\n" + tb, first + 1)
    assert err.endswith(
        "job 'sync_orders' (id ID) timed out after 500ms; the scheduler stopped waiting on it "
        "(the callback may still be running)\n"
    )
    assert err.count("in sync_orders\n") == 2
    assert err.count("ConnectionError: database unreachable\n") == 2


def test_configuring_logging_after_import_does_not_silence_failures():
    # dictConfig disables the loggers that exist when it runs, unless told
    # otherwise; the job logger must not be one of them merely because
    # brisklet was imported first.
    proc = run_script(
        """
        import logging.config
        from brisklet import _report

        logging.config.dictConfig({
            "version": 1,
            "handlers": {"out": {"class": "logging.StreamHandler", "stream": "ext://sys.stdout"}},
            "root": {"handlers": ["out"], "level": "INFO"},
        })
        _report.attempt_failed("ID", "sync_orders", 1, 1, ValueError("x"), False)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("job 'sync_orders' (id ID) failed (attempt 1 of 1)\n")


class Raising(logging.Handler):
    def __init__(self, exc):
        super().__init__()
        self.exc = exc

    def emit(self, record):
        raise self.exc


class RaisingFilter(logging.Filter):
    def __init__(self, exc):
        super().__init__()
        self.exc = exc

    def filter(self, record):
        raise self.exc


class RaisingFormatter(logging.Formatter):
    def __init__(self, exc):
        super().__init__()
        self.exc = exc

    def format(self, record):
        raise self.exc


def in_handler(log, exc):
    log.add(Raising(exc), first=True)


def in_filter(log, exc):
    log.add_filter(RaisingFilter(exc))


def in_stream_formatter(log, exc):
    # StreamHandler catches Exception itself; the others get through it.
    handler = logging.StreamHandler()
    handler.setFormatter(RaisingFormatter(exc))
    log.add(handler, first=True)


def report_failure():
    return _report.attempt_failed(JOB_ID, "sync_orders", 1, 3, raised(), True)


def report_timeout():
    return _report.timed_out(JOB_ID, "sync_orders", 1.5, "1.5s")


FAILURE_HEADER = (
    f"Exception ignored while logging that job 'sync_orders' (id {JOB_ID}) failed on "
    "attempt 1 of 3 (ConnectionError: database unreachable):\n"
    "Traceback (most recent call last):\n"
)
TIMEOUT_HEADER = (
    f"Exception ignored while logging that job 'sync_orders' (id {JOB_ID}) timed out "
    "after 1.5s:\nTraceback (most recent call last):\n"
)


@pytest.mark.parametrize("report, header", [(report_failure, FAILURE_HEADER),
                                            (report_timeout, TIMEOUT_HEADER)],
                         ids=["failure", "timeout"])
@pytest.mark.parametrize(
    "install, exc, last_line",
    [
        (in_handler, SystemExit(7), "SystemExit: 7\n"),
        (in_handler, KeyboardInterrupt(), "KeyboardInterrupt\n"),
        (in_handler, ValueError("bad handler"), "ValueError: bad handler\n"),
        (in_filter, SystemExit("bye"), "SystemExit: bye\n"),
        (in_filter, RuntimeError("bad filter"), "RuntimeError: bad filter\n"),
        (in_stream_formatter, KeyboardInterrupt(), "KeyboardInterrupt\n"),
    ],
    ids=["handler-exit", "handler-interrupt", "handler-error", "filter-exit",
         "filter-error", "formatter-interrupt"],
)
def test_what_a_handler_raises_is_contained_and_reported_once(
    job_log, capsys, install, exc, last_line, report, header
):
    install(job_log, exc)
    try:
        returned = report()
    except BaseException as escaped:  # a failure here must not end the run
        pytest.fail(f"{escaped!r} escaped from brisklet._report")
    assert returned is None
    err = capsys.readouterr().err
    assert err.count("Exception ignored while") == 1
    assert err.count("Traceback (most recent call last):") == 1
    assert err.startswith(header)
    assert err.endswith(last_line)

    # The logger still works for the next record once the culprit is gone.
    job_log.remove_all_but_collect()
    report()
    assert len(job_log.records) == 1
    assert capsys.readouterr().err == ""


def test_an_error_logging_reports_itself_is_not_reported_again(job_log, capsys):
    # StreamHandler turns a formatter's ValueError into logging's own
    # "--- Logging error ---" report; brisklet adds none of its own.
    in_stream_formatter(job_log, ValueError("bad format"))
    report_failure()
    err = capsys.readouterr().err
    assert err.count("--- Logging error ---") == 1
    assert "Exception ignored while" not in err
    assert len(job_log.records) == 1  # handlers after the failing one still run


@pytest.mark.parametrize("stderr", [None, "broken"])
def test_nowhere_to_report_is_still_contained(job_log, monkeypatch, stderr):
    class Broken:
        def write(self, text):
            raise OSError("stderr is gone")

        def flush(self):
            raise OSError("stderr is gone")

    in_handler(job_log, SystemExit(7))
    monkeypatch.setattr(sys, "stderr", Broken() if stderr == "broken" else None)
    try:
        assert report_failure() is None
        assert report_timeout() is None
    except BaseException as escaped:
        pytest.fail(f"{escaped!r} escaped from brisklet._report")
    assert job_log.records == []  # the raising handler comes first


def test_a_handler_calling_sys_exit_does_not_end_the_process():
    proc = run_script(
        """
        import logging, sys
        from brisklet import _report

        class Leave(logging.Handler):
            def emit(self, record):
                print("handler called", flush=True)
                sys.exit(7)

        logging.getLogger("brisklet.job").addHandler(Leave())
        _report.attempt_failed("ID", "job", 1, 1, ValueError("x"), False)
        _report.timed_out("ID", "job", 1.0, "1s")
        print("still alive")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["handler called", "handler called", "still alive"]
    assert proc.stderr.count("SystemExit: 7\n") == 2


def on_native_thread(body, timeout=5):
    """Runs body() on a thread threading did not start; returns its result."""
    done = threading.Event()
    outcome = {}

    def main():
        try:
            outcome["value"] = body()
        except BaseException as exc:  # handed back to the test
            outcome["error"] = exc
        finally:
            done.set()

    _thread.start_new_thread(main, ())
    assert done.wait(timeout), "native thread did not finish"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def test_a_worker_is_named_while_it_runs_and_forgotten_as_it_ends(job_log):
    def worker():
        ident = threading.get_ident()
        _report.worker_started("brisklet-worker-3")
        named = threading.current_thread().name
        listed = {t.ident: t.name for t in threading.enumerate()}.get(ident)
        _report.timed_out(JOB_ID, "j", 1.0, "1s")
        _report.worker_exiting()
        left = [t for t in threading.enumerate() if t.ident == ident]
        return ident, named, listed, left

    ident, named, listed, left = on_native_thread(worker)
    assert named == listed == "brisklet-worker-3"
    assert job_log.records[0].threadName == "brisklet-worker-3"
    assert left == []
    assert ident not in {t.ident for t in threading.enumerate()}


def test_many_finished_workers_leave_no_trace():
    before = len(threading.enumerate())

    def worker():
        _report.worker_started("brisklet-worker-0")
        _report.worker_exiting()

    for _ in range(20):
        on_native_thread(worker)
    assert len(threading.enumerate()) == before


def test_exiting_a_thread_threading_never_saw_creates_nothing():
    def untouched():
        ident = threading.get_ident()
        _report.worker_exiting()
        return ident, [t.ident for t in threading.enumerate()]

    ident, idents = on_native_thread(untouched)
    assert ident not in idents


@pytest.mark.parametrize("where", ["threading.Thread", "main thread"])
def test_exiting_leaves_threads_that_threading_owns(where):
    def call():
        _report.worker_exiting()
        me = threading.current_thread()
        return me, me in threading.enumerate()

    if where == "main thread":
        me, listed = call()
        assert me is threading.main_thread()
    else:
        result = []
        t = threading.Thread(target=lambda: result.append(call()))
        t.start()
        t.join(5)
        ((me, listed),) = result
        assert me is t
    assert listed
