"""Awaiting what a job's callable returned, on behalf of a native worker.

A worker that calls a job and gets back an awaitable (a coroutine, or any
object with ``__await__``) hands it to :func:`run`, which drives it to the end
and reports its outcome the way a plain call would: return normally, or raise
what the awaitable raised. Where it runs:

* on the application's event loop, when the scheduler captured one: as a task
  of that loop, while the worker waits from its own thread (in short slices,
  so that a loop that stops or closes meanwhile is noticed instead of waited
  on forever);
* otherwise on an event loop that belongs to the worker thread, created on
  first use and kept until :func:`close_thread_loop` is called as the thread
  ends, so that clients bound to a loop survive from one run to the next.

Every run carries the scheduler's token in a context variable, so that the
scheduler can tell, from anywhere inside a job (threads started with
``asyncio.to_thread`` included), that it is being called from its own job.

The worker calls :func:`run` while it holds the interpreter lock; every wait
here is a Python-level blocking wait, which releases it. Nothing here takes a
lock shared between workers.
"""

import asyncio
import contextvars
import threading
import time

__all__ = ["TimedOut", "run", "close_thread_loop", "current_token"]


class TimedOut(Exception):
    """The execution reached its timeout: the awaitable was cancelled and has finished."""


_token = contextvars.ContextVar("brisklet_scheduler", default=None)
_local = threading.local()

# How long the worker waits on an application loop before it looks again
# whether that loop still runs.
_SLICE = 0.1
# How long close_thread_loop lets tasks left behind by jobs react to their
# cancellation; a worker ending must not be held up by one that ignores it.
_LEFTOVER_GRACE = 1.0

_iscoroutine = asyncio.iscoroutine
_monotonic = time.monotonic
_copy_context = contextvars.copy_context
_get_running_loop = asyncio._get_running_loop
_allocate_lock = threading.Lock
_CancelledError = asyncio.CancelledError


def current_token():
    """The token of the scheduler whose job is running here, or None."""
    return _token.get()


def run(awaitable, loop, timeout, token):
    """Awaits `awaitable` to completion on `loop` (an application's event
    loop) or, when `loop` is None, on this thread's own event loop.

    `timeout` is the number of seconds left before the execution's deadline
    (None: no deadline). Returns None, raises what the awaitable raised,
    TimedOut once the deadline cancelled it, or RuntimeError when `loop`
    cannot run it (closed, not running, or stopped while it ran).
    """
    if _get_running_loop() is not None:
        # Blocking here would block that loop, and on `loop` itself wait forever.
        _discard(awaitable)
        raise RuntimeError("brisklet cannot wait for a job's awaitable from inside a running "
                           "event loop")
    if loop is None:
        return _run_on_thread_loop(awaitable, timeout, token)
    return _run_on_app_loop(awaitable, loop, timeout, token)


def close_thread_loop():
    """Closes this thread's own event loop, if it has one. Never raises."""
    try:
        loop = _local.__dict__.pop("loop", None)
        if loop is None or loop.is_closed():
            return
        try:
            if not loop.is_running():
                _cancel_leftovers(loop)
                loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            try:
                asyncio.set_event_loop(None)  # it was this thread's current loop
            finally:
                loop.close()
    except BaseException:  # noqa: BLE001 - a worker ending has nobody to report to
        pass


# --- this thread's own loop -------------------------------------------------


def _thread_loop():
    loop = _local.__dict__.get("loop")
    if loop is None or loop.is_closed():
        loop = asyncio.new_event_loop()
        _local.loop = loop
    # Set again on every run: code run between two jobs (asyncio.run() in a
    # plain job on 3.10 and 3.11, for one) may have cleared it.
    asyncio.set_event_loop(loop)
    return loop


def _run_on_thread_loop(awaitable, timeout, token):
    loop = _thread_loop()
    if timeout is not None and timeout <= 0:
        _discard(awaitable)
        raise TimedOut(_timeout_text(timeout))
    # The task copies the context it is created in: set the token in a copy
    # of this thread's context, never in the thread's context itself.
    ctx = _copy_context()
    ctx.run(_token.set, token)
    coro = awaitable if _iscoroutine(awaitable) else _await(awaitable)
    task = ctx.run(loop.create_task, coro)
    if timeout is None:
        loop.run_until_complete(task)
        return None
    expired = []
    timer = loop.call_later(timeout, _expire_here, task, expired)
    try:
        loop.run_until_complete(task)
    except BaseException as exc:
        if expired and task.done():
            raise TimedOut(_timeout_text(timeout)) from _cause(exc)
        raise
    finally:
        timer.cancel()
    if expired:  # the job swallowed its cancellation and returned
        raise TimedOut(_timeout_text(timeout))
    return None


def _expire_here(task, expired):
    if not task.done():
        expired.append(True)
        task.cancel()


def _cancel_leftovers(loop):
    """Cancels tasks that jobs started and left running, and lets them run
    their cleanup for a bounded time."""
    tasks = [t for t in asyncio.all_tasks(loop) if not t.done()]
    if not tasks:
        return
    for t in tasks:
        t.cancel()
    loop.run_until_complete(asyncio.wait(tasks, timeout=_LEFTOVER_GRACE))
    for t in tasks:
        if t.done() and not t.cancelled():
            t.exception()  # retrieved: no "never retrieved" log at exit


# --- the application's loop -------------------------------------------------


class _Handoff:
    """One awaitable travelling to an application loop and its outcome back."""

    __slots__ = ("pending", "task", "done", "timer", "timed_out", "escaped", "failed")

    def __init__(self, awaitable):
        # Whoever pops the awaitable owns it: the loop, to start it, or the
        # worker, to discard it when the loop will never start it.
        self.pending = [awaitable]
        self.task = None
        self.done = _allocate_lock()
        self.done.acquire()  # released on the loop when the outcome is known
        self.timer = None
        self.timed_out = False
        self.escaped = None  # KeyboardInterrupt/SystemExit, kept off the app's loop
        self.failed = None  # the task could not even be created


def _run_on_app_loop(awaitable, loop, timeout, token):
    if loop.is_closed():
        _discard(awaitable)
        raise RuntimeError("the event loop this job runs on is closed")
    if not loop.is_running():
        _discard(awaitable)
        raise RuntimeError("the event loop this job runs on is not running")
    deadline = None if timeout is None else _monotonic() + timeout
    h = _Handoff(awaitable)
    try:
        loop.call_soon_threadsafe(_start, loop, h, deadline, token)
    except RuntimeError:  # closed in between
        _discard(awaitable)
        raise RuntimeError("the event loop this job runs on is closed") from None

    done = h.done
    while not done.acquire(True, _SLICE):
        if loop.is_closed():
            cause = "was closed"
        elif not loop.is_running():
            cause = "stopped"
        else:
            continue
        if done.acquire(False):  # it finished just before the loop went away
            break
        _abandon(loop, h)
        raise RuntimeError(f"the event loop this job runs on {cause} while the job was running")

    if h.failed is not None:
        raise h.failed
    task = h.task
    if h.timed_out:
        exc = None
        if task is not None and not task.cancelled():
            exc = task.exception()
        raise TimedOut(_timeout_text(timeout)) from exc
    if h.escaped is not None:
        raise h.escaped
    task.result()
    return None


def _start(loop, h, deadline, token):
    """On the application's loop: turns the awaitable into a task."""
    try:
        awaitable = h.pending.pop()
    except IndexError:  # the worker gave up on it
        return
    try:
        if deadline is not None and deadline - _monotonic() <= 0:
            _discard(awaitable)
            h.timed_out = True
            h.done.release()
            return
        task = loop.create_task(_on_app_loop(awaitable, h, token))
    except BaseException as exc:  # noqa: BLE001 - reported on the worker
        _discard(awaitable)
        h.failed = exc
        h.done.release()
        return
    h.task = task
    if deadline is not None and not task.done():
        h.timer = loop.call_later(deadline - _monotonic(), _expire_on_app_loop, h)
    task.add_done_callback(lambda t, h=h, aw=awaitable: _finished(h, aw))


async def _on_app_loop(awaitable, h, token):
    _token.set(token)  # in the task's own copy of the context
    try:
        await awaitable
    except (KeyboardInterrupt, SystemExit) as exc:
        # A task lets these two escape into the loop and stop it: the
        # application would end because one of its jobs called sys.exit().
        # The worker raises them instead, like any other failure.
        h.escaped = exc


def _expire_on_app_loop(h):
    task = h.task
    if not task.done():
        h.timed_out = True
        task.cancel()


def _finished(h, awaitable):
    if h.timer is not None:
        h.timer.cancel()
    if h.task.cancelled():
        # A task cancelled before its first step never started the
        # coroutine; closing it keeps "never awaited" warnings away.
        _discard(awaitable)
    h.done.release()


def _abandon(loop, h):
    """The loop stopped or closed while the worker waited on it."""
    try:
        awaitable = h.pending.pop()
    except IndexError:  # a task exists: stop it if the loop ever runs again
        if not loop.is_closed():
            try:
                loop.call_soon_threadsafe(_cancel_started, h)
            except RuntimeError:
                pass
        return
    _discard(awaitable)


def _cancel_started(h):
    if h.task is not None:
        h.task.cancel()


# --- shared -----------------------------------------------------------------


async def _await(awaitable):
    # Tasks take coroutines only; this makes one of any awaitable.
    return await awaitable


def _discard(awaitable):
    """Closes a coroutine that will not be run (a no-op on a finished one)."""
    if _iscoroutine(awaitable):
        try:
            awaitable.close()
        except BaseException:  # noqa: BLE001 - nothing useful to do with it
            pass


def _cause(exc):
    return None if isinstance(exc, _CancelledError) else exc


def _timeout_text(timeout):
    return f"the job did not finish within its timeout of {timeout:g} s; it was cancelled"
