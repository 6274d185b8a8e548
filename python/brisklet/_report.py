"""What the native workers tell Python: failed attempts, timeouts, and their
own start and end.

The workers call these functions on their own threads with the interpreter
lock held. None of them raises: a job's outcome is settled before it is
reported, and nothing a log handler, filter or formatter does may change it or
reach the worker. Failures go through the standard `logging` module, so an
application routes, formats or silences them like any other library's
records, and an unconfigured one still gets them on standard error from
logging's last-resort handler (WARNING and above, traceback included).

What the worker owes these functions: `exc` is the attempt's exception with
its traceback attached (`__traceback__`), since that is what the record
prints; the worker prints nothing of its own for a failure, or it would show
twice; `worker_started` comes before the worker's first job and
`worker_exiting` after its last, on the worker's thread.
"""

import logging
import sys
import threading
import traceback

# Made at the first report, not at import: logging.config's dictConfig and
# fileConfig disable every logger that exists when they run (unless told not
# to), and an application typically imports brisklet before it configures
# logging. A logger made at import would then drop every job failure.
_logger = None


def _job_logger():
    global _logger
    if _logger is None:
        _logger = logging.getLogger("brisklet.job")
    return _logger

_RETRYING = "job %r (id %s) failed on attempt %d of %d; retrying"
_FAILED = "job %r (id %s) failed (attempt %d of %d)"
_TIMED_OUT = (
    "job %r (id %s) timed out after %s; the scheduler stopped waiting on it "
    "(the callback may still be running)"
)

# threading keeps a thread it did not start (a "dummy" thread) in a private
# table until the interpreter forgets the thread's state; before 3.13 that
# never happens, so finished workers would stay in threading.enumerate().
# There is no public way to drop one: use the table only if it still looks
# the way 3.10 to 3.13 keep it.
_active = getattr(threading, "_active", None)
_active_lock = getattr(threading, "_active_limbo_lock", None)
_Dummy = getattr(threading, "_DummyThread", None)
_CAN_FORGET = (
    isinstance(_active, dict)
    and hasattr(_active_lock, "__enter__")
    and isinstance(_Dummy, type)
)


_prepared = False


def prepare():
    """Makes, on the thread that makes a Scheduler and before any of its
    workers exists, the imports a worker would otherwise make the first time it
    reports a failure (CPython's traceback module imports parts of itself on
    first use) or awaits a job's coroutine. A fork while a worker is inside
    an import would leave the child that module half imported and locked by
    a thread the child does not have: the child's first report would wait
    for it forever. Raises only if brisklet's own modules cannot be imported.
    """
    global _prepared
    if _prepared:
        return
    try:
        _fail_as_a_job_would()
    except ZeroDivisionError:
        logging.Formatter().formatException(sys.exc_info())
    # Importing asyncio for programs that never use it would cost them some
    # 40 ms; those that do have usually imported it by now.
    if "asyncio" in sys.modules:
        from brisklet import _aio  # noqa: F401
    _prepared = True


def _fail_as_a_job_would():
    # An expression that fails in part of its line, which is what makes
    # traceback parse the line to place its carets.
    zero = len(())
    return (zero + 1) / zero


def attempt_failed(job_id, name, attempt, attempts, exc, retrying):
    """One failed attempt of a job: WARNING when another attempt follows,
    ERROR for the attempt that ends the execution."""
    try:
        level = logging.WARNING if retrying else logging.ERROR
        logger = _job_logger()
        if not logger.isEnabledFor(level):
            return
        logger.log(
            level,
            _RETRYING if retrying else _FAILED,
            name,
            job_id,
            attempt,
            attempts,
            exc_info=exc,
            extra={
                "job_id": job_id,
                "job_name": name,
                "job_event": "retry" if retrying else "failed",
                "job_attempt": attempt,
                "job_attempts": attempts,
                "job_retrying": bool(retrying),
                "job_timeout": None,
            },
        )
    except BaseException as failure:
        _ignored(
            failure,
            "logging that job %r (id %s) failed on attempt %s of %s (%s)"
            % (name, job_id, attempt, attempts, _one_line(exc)),
        )


def timed_out(job_id, name, timeout, timeout_text):
    """The scheduler stopped waiting on an execution; the callback may go on."""
    try:
        logger = _job_logger()
        if not logger.isEnabledFor(logging.WARNING):
            return
        logger.warning(
            _TIMED_OUT,
            name,
            job_id,
            timeout_text,
            extra={
                "job_id": job_id,
                "job_name": name,
                "job_event": "timeout",
                "job_attempt": None,
                "job_attempts": None,
                "job_retrying": False,
                "job_timeout": timeout,
            },
        )
    except BaseException as failure:
        _ignored(
            failure,
            "logging that job %r (id %s) timed out after %s" % (name, job_id, timeout_text),
        )


def worker_started(name):
    """Names this worker's thread in `threading`, so records and
    `threading.enumerate()` show it as the worker it is."""
    try:
        threading.current_thread().name = name
    except BaseException as failure:
        _ignored(failure, "naming worker thread %r" % (name,))


def worker_exiting():
    """Drops this worker's dummy thread from `threading`'s table as the worker
    ends, so `threading.enumerate()` does not keep listing finished workers.
    A thread that `threading` started itself is left alone."""
    if not _CAN_FORGET:
        return
    try:
        ident = threading.get_ident()
        with _active_lock:
            thread = _active.get(ident)
            if isinstance(thread, _Dummy):
                del _active[ident]
    except BaseException as failure:
        _ignored(failure, "forgetting a finished worker thread")


def _one_line(exc):
    try:
        return traceback.format_exception_only(type(exc), exc)[-1].strip()
    except BaseException:
        return "<exception could not be shown>"


def _ignored(failure, while_doing):
    """Tells standard error, once, about an exception that was swallowed so
    that a worker never sees it; if even that fails there is nowhere left to
    tell."""
    try:
        stream = sys.stderr
        if stream is None:
            return
        text = "".join(
            traceback.format_exception(type(failure), failure, failure.__traceback__)
        )
        stream.write("Exception ignored while %s:\n%s" % (while_doing, text))
        stream.flush()
    except BaseException:
        pass


def left_running(timeout, jobs):
    """shutdown(timeout=...) returned at its bound while these plain calls,
    (name, id) pairs, still ran: one warning on the logger "brisklet"."""
    try:
        shown = ", ".join(f"{name!r} (id {job_id})" for name, job_id in jobs)
        logging.getLogger("brisklet").warning(
            "shutdown(timeout=%s) returned with %d call(s) still running, left to "
            "finish on their own: %s", timeout, len(jobs), shown)
    except Exception as failure:  # noqa: BLE001 - shutdown() must return
        _ignored(failure, "reporting the calls left running at shutdown")
