"""Coroutine jobs on their event loops, without a thread that waits for them.

A worker that calls a job and gets back an awaitable (a coroutine, or any
object with ``__await__``) does not await it: it hands it, with the others of
its batch, to the scheduler's :class:`Dispatcher`, which sends each loop its
share in one ``call_soon_threadsafe``. On the loop the awaitable becomes a
task; its done-callback books the execution (``brisklet._settle``), waits out
the backoff of a retry with ``call_later`` and calls the job again
(``brisklet._call_again``), and a timer cancels it at its deadline. Which loop:

* the application's event loop, when the scheduler captured one (the loop
  running when the job was registered, or when ``start_background()`` was
  called);
* otherwise the scheduler's own loop, run by one daemon thread named
  "brisklet-asyncio", started when the first coroutine needs it and stopped
  when the scheduler's loop ends: its pending tasks are cancelled, their
  ``finally`` blocks run for at most a few seconds, and what is still pending
  then is booked as failed. That loop is never captured as an application
  loop (see :func:`capturable_loop`).

Every task carries the scheduler's token in a context variable, so that the
scheduler can tell, from anywhere inside a job (threads started with
``asyncio.to_thread`` included), that it is being called from its own job.

Threads: ``submit`` runs on a worker holding the interpreter lock; the
``_Run`` methods on the run's loop; ``close`` on the scheduler's loop thread
once its workers ended. Nothing here blocks a loop, and nothing takes a lock
shared with the workers but the interpreter lock.
"""

import asyncio
import contextvars
import os
import sys
import threading
import time

import brisklet

__all__ = ["Dispatcher", "capturable_loop", "current_token"]

_token = contextvars.ContextVar("brisklet_scheduler", default=None)

# How long the cancelled tasks of the scheduler's own loop may take to run
# their cleanup when the scheduler shuts down.
_OWNED_GRACE = 5.0
# How often close() looks again at runs it waits for.
_POLL = 0.02

# What brisklet._settle books (the numbers are the extension's).
_SUCCEEDED = 0
_FAILED = 1  # retried when attempts remain; then a float: the backoff
_TIMED_OUT = 2
_STOPPED = 3  # not finished because the scheduler stopped: a failure
_FAILED_FINAL = 4  # never retried: the loop cannot run it

_settle = brisklet._settle
_call_again = brisklet._call_again
_execution_id = brisklet._execution_id
_iscoroutine = asyncio.iscoroutine
_monotonic = time.monotonic
_CancelledError = asyncio.CancelledError
_get_running_loop = asyncio._get_running_loop

_SHUT_DOWN = "the job was cancelled because the scheduler shut down"
_WORK_ITEM_FILE = os.path.join("concurrent", "futures", "thread.py")


def current_token():
    """The token of the scheduler whose job is running here, or None."""
    return _token.get()


class _OwnedEventLoop(asyncio.SelectorEventLoop):
    """The event loop of a scheduler's own "brisklet-asyncio" thread."""


def capturable_loop():
    """The event loop running on this thread, unless it is one of brisklet's
    own: None then, or when no loop runs here."""
    loop = _get_running_loop()
    if loop is None or isinstance(loop, _OwnedEventLoop):
        return None
    return loop


class _OwnedLoop:
    """A loop running forever on a daemon thread of its own."""

    __slots__ = ("loop", "thread", "_ready")

    def __init__(self):
        self.loop = _OwnedEventLoop()
        self._ready = threading.Event()
        self.thread = threading.Thread(target=self._main, name="brisklet-asyncio", daemon=True)
        self.thread.start()
        self._ready.wait()

    def _main(self):
        loop = self.loop
        asyncio.set_event_loop(loop)
        loop.call_soon(self._ready.set)
        try:
            loop.run_forever()
            loop.run_until_complete(loop.shutdown_asyncgens())
        except BaseException:  # noqa: BLE001 - a stopping thread has nobody to tell
            pass
        finally:
            asyncio.set_event_loop(None)
            loop.close()

    def cancel_all(self):
        """On the loop: cancels every task, the jobs' own included."""
        for task in asyncio.all_tasks(self.loop):
            task.cancel()

    def stop(self, timeout):
        try:
            self.loop.call_soon_threadsafe(self.loop.stop)
        except RuntimeError:  # closed already
            pass
        self.thread.join(timeout)


class Dispatcher:
    """The coroutine side of one running scheduler loop."""

    __slots__ = ("_token", "_lock", "_owned", "_runs", "_closing", "_stoppers",
                 "_cancelling")

    def __init__(self, token):
        self._token = token
        self._lock = threading.Lock()  # starting the owned loop
        self._owned = None
        self._runs = set()  # every _Run not settled yet
        self._closing = False
        self._stoppers = []  # executor futures that run shutdown() calls
        # shutdown(timeout=...) reached its bound: every run is cancelled,
        # on application loops too, and none starts any more.
        self._cancelling = False

    # --- on a worker ----------------------------------------------------------

    def submit(self, items):
        """Hands over (loop or None, awaitable, execution, seconds left or
        None) tuples: one thread-safe call per loop."""
        now = _monotonic()
        by_loop = {}
        for loop, awaitable, execution, left in items:
            run = _Run(self, awaitable, execution, None if left is None else now + left)
            if loop is None:
                try:
                    loop = self._owned_loop()
                except BaseException as exc:  # noqa: BLE001 - booked as the job's failure
                    run.give_up(exc)
                    continue
            runs = by_loop.get(loop)
            if runs is None:
                by_loop[loop] = [run]
            else:
                runs.append(run)
        for loop, runs in by_loop.items():
            self._send(loop, runs)

    def _owned_loop(self):
        owned = self._owned
        if owned is None:
            with self._lock:
                owned = self._owned
                if owned is None:
                    if self._closing:
                        raise RuntimeError("the scheduler is shutting down")
                    owned = self._owned = _OwnedLoop()
        return owned.loop

    def _send(self, loop, runs):
        if loop.is_closed():
            cause = "the event loop this job runs on is closed"
        elif not loop.is_running():
            cause = "the event loop this job runs on is not running"
        else:
            for run in runs:
                run.loop = loop
            self._runs.update(runs)
            try:
                loop.call_soon_threadsafe(_start_all, loop, runs)
                return
            except RuntimeError:  # closed in between
                self._runs.difference_update(runs)
                cause = "the event loop this job runs on is closed"
        for run in runs:
            run.give_up(RuntimeError(cause))

    # --- on the scheduler's loop thread, once its workers ended ---------------

    def note_stopper(self):
        """Called by shutdown() before it waits for the scheduler to stop:
        when the calling thread runs an executor's work item (a coroutine
        job's loop.run_in_executor(None, scheduler.shutdown)), close() must
        not wait for the coroutine that awaits that very item."""
        item = _current_work_item(sys._getframe(1))
        future = getattr(item, "future", None)
        if future is not None:
            self._stoppers.append(future)

    def cancel_awaiting(self):
        """shutdown(timeout=...) at its bound, on the thread that called it:
        cancels every run not settled yet, on whatever loop (their
        ``finally`` blocks run there), and stops those waiting out a retry's
        backoff. Answers their execution ids."""
        self._cancelling = True
        runs = [run for run in list(self._runs) if not run.settled]
        for loop in {run.loop for run in runs if run.loop is not None}:
            _post(loop, _cancel_runs, self)
        return [_execution_id(run.ex) for run in runs]

    def close(self):
        """Waits for the runs on application loops, cancels those on the
        scheduler's own loop (waiting for them a bounded time) and stops it;
        books whatever cannot finish any more. Never raises but for an
        interruption (KeyboardInterrupt) of the wait."""
        with self._lock:
            self._closing = True
            owned = self._owned
        # Retries waiting out a backoff are not started any more.
        for loop in {run.loop for run in list(self._runs) if run.loop is not None}:
            _post(loop, _stop_retries, self)
        if owned is not None:
            _post(owned.loop, owned.cancel_all)
        grace_end = _monotonic() + _OWNED_GRACE
        while True:
            pending = [run for run in list(self._runs) if not run.settled]
            for run in pending:
                loop = run.loop
                if loop is not None and (loop.is_closed() or not loop.is_running()):
                    # Nothing runs it any more: booked from here.
                    run.settle(_STOPPED, "the event loop this job runs on stopped "
                                         "while the job was running")
            # A coroutine that awaits the shutdown() waiting for this close is
            # left to end on its loop, and booked there.
            stoppers = list(self._stoppers)
            pending = [run for run in pending if not run.settled
                       and not (stoppers and _awaits(run, stoppers))]
            if not pending:
                break
            if (owned is not None or self._cancelling) and _monotonic() >= grace_end:
                break
            time.sleep(_POLL)
        if owned is not None:
            owned.stop(_OWNED_GRACE)
        for run in list(self._runs):
            if run.settled:
                continue
            if (owned is not None and run.loop is owned.loop) or self._cancelling:
                run.settle(_STOPPED, _SHUT_DOWN + "; it did not finish within "
                                     f"{_OWNED_GRACE:g} s of its cancellation")


def _current_work_item(frame):
    """The executor work item (concurrent.futures) the calling thread runs,
    from its frames, or None."""
    while frame is not None:
        code = frame.f_code
        if code.co_name == "run" and code.co_filename.endswith(_WORK_ITEM_FILE):
            item = frame.f_locals.get("self")
            # From 3.14 a worker context's run() is on the way there too.
            if hasattr(item, "future"):
                return item
        frame = frame.f_back
    return None


def _chained(source, destination):
    """Whether asyncio chained `destination` (an asyncio future) to `source`
    (a concurrent future), as run_in_executor does."""
    for callback in getattr(source, "_done_callbacks", ()):
        for cell in getattr(callback, "__closure__", None) or ():
            try:
                if cell.cell_contents is destination:
                    return True
            except ValueError:  # an empty cell
                pass
    return False


def _awaits(run, futures):
    waiter = getattr(run.task, "_fut_waiter", None)
    return waiter is not None and any(_chained(f, waiter) for f in futures)


def _post(loop, fn, *args):
    try:
        loop.call_soon_threadsafe(fn, *args)
    except RuntimeError:  # closed: close() books its runs
        pass


def _start_all(loop, runs):
    for run in runs:
        run.start(loop)


def _cancel_runs(dispatcher):
    loop = _get_running_loop()
    for run in list(dispatcher._runs):
        if run.loop is not loop or run.settled:
            continue
        if run.task is not None:
            run.task.cancel()
        elif run.retry is not None:
            run.settle(_STOPPED, None)


def _stop_retries(dispatcher):
    for run in list(dispatcher._runs):
        if run.retry is not None and run.loop is _get_running_loop():
            run.settle(_STOPPED, None)


class _Run:
    """One execution on its loop: its task, its timer, its retries."""

    __slots__ = ("d", "awaitable", "ex", "deadline", "loop", "task", "timer", "retry",
                 "timed_out", "escaped", "settled")

    def __init__(self, dispatcher, awaitable, execution, deadline):
        self.d = dispatcher
        self.awaitable = awaitable
        self.ex = execution
        self.deadline = deadline
        self.loop = None  # set once it is sent to its loop
        self.task = None
        self.timer = None
        self.retry = None
        self.timed_out = False
        self.escaped = None
        self.settled = False

    def give_up(self, exc):
        """Before it reached a loop (any thread holding the interpreter lock)."""
        _discard(self.awaitable)
        self.awaitable = None
        self.settled = True
        self.d._runs.discard(self)
        _settle(self.ex, _FAILED_FINAL, exc)

    # --- on the run's loop -----------------------------------------------------

    def start(self, loop):
        awaitable, self.awaitable = self.awaitable, None
        if self.deadline is not None:
            left = self.deadline - _monotonic()
            if left <= 0:
                _discard(awaitable)
                self.settle(_TIMED_OUT)
                return
            self.timer = loop.call_later(left, self._expire)
        if self.d._cancelling or (self.d._closing and isinstance(loop, _OwnedEventLoop)):
            _discard(awaitable)
            self.settle(_STOPPED, _SHUT_DOWN)
            return
        self._begin(awaitable)

    def _begin(self, awaitable):
        try:
            task = self.loop.create_task(_guarded(awaitable, self, self.d._token))
        except BaseException as exc:  # noqa: BLE001 - the attempt's failure
            _discard(awaitable)
            self._failed(exc)
            return
        self.task = task
        task.add_done_callback(self._done)

    def _done(self, task):
        self.task = None
        if self.settled:
            return
        if self.timed_out:  # cancelled at the deadline, or returned after it
            self.settle(_TIMED_OUT)
        elif task.cancelled():
            if self.d._cancelling or (
                    self.d._closing and isinstance(self.loop, _OwnedEventLoop)):
                self.settle(_STOPPED, _SHUT_DOWN)
            else:
                self._failed(_CancelledError())
        else:
            exc = self.escaped or task.exception()
            if exc is None:
                self.settle(_SUCCEEDED)
            else:
                self._failed(exc)

    def _failed(self, exc):
        delay = _settle(self.ex, _FAILED, exc)
        if delay is None:  # booked: no attempt left
            self._forget()
        else:
            self.retry = self.loop.call_later(delay, self._again)

    def _again(self):
        self.retry = None
        try:
            awaitable = _call_again(self.ex)
        except BaseException as exc:  # noqa: BLE001 - the attempt's failure
            self._failed(exc)
            return
        if awaitable is None:  # the callable returned a plain value this time
            self.settle(_SUCCEEDED)
        else:
            self._begin(awaitable)

    def _expire(self):
        self.timer = None
        if self.settled:
            return
        self.timed_out = True
        if self.task is not None:
            self.task.cancel()
        else:  # waiting out a retry's backoff
            self.settle(_TIMED_OUT)

    # --- on the run's loop, or from close() once that loop stopped -------------

    def settle(self, kind, text=None):
        if self.settled:
            return
        self._forget()
        _settle(self.ex, kind, text)

    def _forget(self):
        self.settled = True
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        if self.retry is not None:
            self.retry.cancel()
            self.retry = None
        self.d._runs.discard(self)


async def _guarded(awaitable, run, token):
    _token.set(token)  # in the task's own copy of the context
    try:
        await awaitable
    except (KeyboardInterrupt, SystemExit) as exc:
        # A task lets these two escape into the loop and stop it: the
        # application would end because one of its jobs called sys.exit().
        # They are the job's failure instead, like any other exception.
        run.escaped = exc


def _discard(awaitable):
    """Closes a coroutine that will not be run (a no-op on a finished one)."""
    if _iscoroutine(awaitable):
        try:
            awaitable.close()
        except BaseException:  # noqa: BLE001 - nothing useful to do with it
            pass
