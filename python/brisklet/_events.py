"""A scheduler's listeners and the thread that calls them.

The extension queues one event per outcome (executed, failed, timed_out,
coalesced, claimed_elsewhere, unclaimed) as it books it; this module's
thread, "brisklet-events", a daemon started by the first add_listener(),
takes them in order (``brisklet._next_events`` waits with the interpreter
lock released) and calls every listener with a dict of its own. A listener
that raises is logged on the logger "brisklet" and changes nothing else; a
slow one delays only the events behind it. The thread ends when the
scheduler is freed (its queue closes).
"""

import logging
import os
import threading
import weakref

import brisklet

__all__ = ["Listeners"]

_next_events = brisklet._next_events
_close_events = brisklet._close_events
_every: "weakref.WeakSet[Listeners]" = weakref.WeakSet()


class Listeners:
    """The listeners of one scheduler, in the order they were added."""

    __slots__ = ("_queue", "_fns", "_lock", "_thread", "__weakref__")

    def __init__(self, queue):
        self._queue = queue
        self._fns = ()  # replaced whole: the thread reads it without the lock
        self._lock = threading.Lock()
        self._thread = None
        _every.add(self)

    def __len__(self):
        return len(self._fns)

    def add(self, fn):
        with self._lock:
            self._fns = self._fns + (fn,)
            if self._thread is None:
                self._start()

    def _start(self):
        self._thread = threading.Thread(
            target=_deliver, args=(weakref.ref(self), self._queue),
            name="brisklet-events", daemon=True)
        self._thread.start()

    def remove(self, fn):
        with self._lock:
            fns = list(self._fns)
            for i, known in enumerate(fns):
                if known is fn or known == fn:
                    del fns[i]
                    self._fns = tuple(fns)
                    return
        raise ValueError(f"{fn!r} is not a listener of this scheduler")

    def close(self):
        """The scheduler is going away: the thread ends, no event follows."""
        self._fns = ()
        _close_events(self._queue)

    def _restart_in_child(self):
        self._lock = threading.Lock()  # a parent's thread may have held it
        self._thread = None
        if self._fns:
            self._start()


def _deliver(ref, queue):
    logger = logging.getLogger("brisklet")
    while True:
        events = _next_events(queue)
        if events is None:  # the scheduler is gone
            return
        listeners = ref()
        if listeners is None:
            return
        fns = listeners._fns
        del listeners
        for event in events:
            for fn in fns:
                try:
                    fn(dict(event))
                except BaseException:  # noqa: BLE001 - a listener never stops the others
                    logger.exception("listener %r raised on the %s event of job %r (id %s)",
                                     fn, event["event"], event["name"], event["job_id"])


def _after_fork_in_child():
    # The delivery threads stayed in the parent.
    for listeners in list(_every):
        listeners._restart_in_child()


os.register_at_fork(after_in_child=_after_fork_in_child)
