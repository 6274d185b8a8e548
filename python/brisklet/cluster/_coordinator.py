"""The scheduler's side of cluster mode: one thread that talks to the store.

The scheduler's loop keeps a claim book (in the extension): the ticks of its
keyed jobs that come due within the next second, and the executions waiting
for a claim or a lease. The coordinator's thread, "brisklet-cluster", takes
from the book everything there is to ask and asks the store in one round
trip per kind: releases, then claims (each with a lease), then leases alone;
every ``lease_ttl / 3`` it renews every lease it holds in one more. Workers
never wait on the store, and the number of round trips does not grow with
the number of jobs.

When the store does not answer (or answers nonsense), the thread says so
once on the ``brisklet.cluster`` logger, asks again every ``retry_after``
seconds, and says once when it answers again and how many ticks were lost
meanwhile: ticks whose claim could not be made within their patience run
nowhere here and count in the job's ``unclaimed_count``.
"""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable
from typing import Any, Protocol

from ._store import (
    ClusterStore,
    ClusterStoreError,
    check_claims,
    check_renewals,
    check_seconds,
    check_slots,
    closed_error,
    connect,
    forget_after_fork,
    store_error,
)

DEFAULT_LEASE_TTL = 15.0
# How soon a store that failed is asked again.
DEFAULT_RETRY_AFTER = 0.1
# How long releases wait for the others of their burst (seconds).
RELEASE_GATHERING = 0.02

_log = logging.getLogger("brisklet.cluster")

Claim = tuple[str, int, int]
Want = tuple[str, int]
Held = tuple[str, int]


class Feed(Protocol):
    """The claim book as the coordinator's thread sees it."""

    def take(self, timeout: float) -> tuple[list[Claim], list[Want], list[Held]] | None: ...
    def answer_claims(self, answers: list[tuple[bool, int | None]]) -> None: ...
    def answer_leases(self, slots: list[int | None]) -> None: ...
    def claims_failed(self) -> None: ...
    def leases_failed(self) -> None: ...
    def unclaimed(self) -> int: ...


class _NativeFeed:
    """A scheduler's claim book, through the extension's functions."""

    __slots__ = ("_capsule", "_native")

    def __init__(self, capsule: Any) -> None:
        import brisklet

        self._capsule = capsule
        # Its private functions are not part of the typed surface.
        self._native: Any = brisklet

    def take(self, timeout: float) -> tuple[list[Claim], list[Want], list[Held]] | None:
        return self._native._claims_take(self._capsule, timeout)  # type: ignore[no-any-return]

    def answer_claims(self, answers: list[tuple[bool, int | None]]) -> None:
        self._native._claims_answer(self._capsule, answers)

    def answer_leases(self, slots: list[int | None]) -> None:
        self._native._leases_answer(self._capsule, slots)

    def claims_failed(self) -> None:
        self._native._claims_failed(self._capsule)

    def leases_failed(self) -> None:
        self._native._leases_failed(self._capsule)

    def unclaimed(self) -> int:
        return self._native._claims_unclaimed(self._capsule)  # type: ignore[no-any-return]


class Coordinator:
    """Coordinates one scheduler with the other replicas through ``store``.

    ``store`` is anything ``connect()`` takes; the coordinator owns it and
    closes it when the scheduler shuts down (or on ``close()``). Leases are
    taken for ``lease_ttl`` seconds and renewed every ``lease_ttl / 3`` while
    their runs last. ``clock`` (monotonic seconds), ``retry_after`` and
    ``release_gathering`` are for tests. A coordinator serves one scheduler.
    """

    def __init__(
        self,
        store: Any,
        *,
        lease_ttl: float = DEFAULT_LEASE_TTL,
        clock: Callable[[], float] = time.monotonic,
        retry_after: float = DEFAULT_RETRY_AFTER,
        release_gathering: float = RELEASE_GATHERING,
    ) -> None:
        self._lease_ttl = check_seconds("lease_ttl", lease_ttl)
        self._retry_after = check_seconds("retry_after", retry_after)
        self._release_gathering = max(0.0, float(release_gathering))
        self._store: ClusterStore = connect(store)
        self._clock = clock
        self._lock = threading.Lock()
        # Never set: the thread's short pauses. It ends when the book closes,
        # whatever the coordinator's state, so nothing cuts them short.
        self._pause = threading.Event()
        self._thread: threading.Thread | None = None
        self._closed = False
        self._reset()
        forget_after_fork(self)

    def _reset(self) -> None:
        # Leases held, each with when it was last taken or renewed.
        self._held: dict[Held, float] = {}
        # Leases whose release failed, with when they were last renewed: sent
        # again until they would have expired anyway. Left to expire, they
        # would hold their jobs' slots for up to lease_ttl after an outage.
        self._unreleased: dict[Held, float] = {}
        self._next_renewal = 0.0
        self._down_since: float | None = None
        self._down_cause = ""
        self._unclaimed_at_down = 0
        self.round_trips = 0

    def _after_fork(self) -> None:
        # The parent's thread and leases stay the parent's.
        self._lock = threading.Lock()
        self._pause = threading.Event()
        self._thread = None
        self._reset()

    @property
    def store(self) -> ClusterStore:
        return self._store

    @property
    def lease_ttl(self) -> float:
        return self._lease_ttl

    @property
    def description(self) -> str:
        description = getattr(self._store, "description", None)
        return description if isinstance(description, str) else type(self._store).__name__

    @property
    def leases(self) -> tuple[Held, ...]:
        """The (key, slot) leases held right now."""
        return tuple(self._held)

    @property
    def down(self) -> bool:
        """Whether the store's last round trip failed."""
        return self._down_since is not None

    def __repr__(self) -> str:
        return f"<Coordinator {self.description}>"

    def __enter__(self) -> Coordinator:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def close(self) -> None:
        """Stops the thread (if any) and closes the store. Idempotent; returns
        once the thread has ended, also when the thread itself began closing."""
        with self._lock:
            first = not self._closed
            self._closed = True
        self._join()
        if not first:
            return
        try:
            self._store.close()
        except Exception as exc:
            _log.debug("closing %s failed: %s", self.description, exc)

    # -- the scheduler's side ------------------------------------------------

    def _start(self, capsule: Any) -> None:
        """The scheduler's loop starts: serve its claim book on a thread."""
        self._start_feed(_NativeFeed(capsule))

    def _start_feed(self, feed: Feed) -> None:
        with self._lock:
            if self._closed:
                raise closed_error(self.description, "coordinator")
            if self._thread is not None and self._thread.is_alive():
                return
            self._thread = threading.Thread(
                target=self._serve, args=(feed,), name="brisklet-cluster", daemon=True
            )
            self._thread.start()

    def _stop(self) -> None:
        """The scheduler's loop has ended and closed its book."""
        self.close()

    def _join(self) -> None:
        thread = self._thread
        if thread is None or thread is threading.current_thread():
            return
        # The book is closed: the thread hands back what is left, within a
        # store call or two.
        timeout = getattr(self._store, "timeout", 3.0)
        if not isinstance(timeout, (int, float)) or timeout <= 0:
            timeout = 3.0
        thread.join(timeout=2 * float(timeout) + 1.0)

    def _serve(self, feed: Feed) -> None:
        try:
            while self._step(feed):
                pass
        except BaseException as exc:  # the thread must not die silently
            _log.error("the cluster coordinator stopped: %s", exc, exc_info=exc)
            raise
        finally:
            self._held.clear()
            self._unreleased.clear()
            # The loop has ended (or this thread failed): nothing of the
            # cluster stays behind, also when nobody waits for it here.
            self.close()

    # -- one pass -----------------------------------------------------------

    def _step(self, feed: Feed) -> bool:
        """Takes and asks what the book has; False once the book is closed."""
        now = self._clock()
        timeout = self._lease_ttl / 3
        if self._held:
            timeout = max(0.0, min(timeout, self._next_renewal - now))
        work = feed.take(timeout)
        if work is None:
            return False
        claims, wants, releases = work
        if releases and not claims and not wants:
            # Runs end in bursts: the releases of one go in one round trip.
            self._pause.wait(self._release_gathering)
            more = feed.take(0.0)
            if more is not None:
                claims, wants, later = more
                releases = releases + later
        ok = True
        if releases or self._unreleased:
            self._release(releases)
        if claims:
            ok = self._claim(feed, claims) and ok
        if wants:
            ok = self._acquire(feed, wants) and ok
        if self._held and self._clock() >= self._next_renewal:
            ok = self._renew() and ok
        if not ok:
            # The store failed: what was asked is asked again, not at once.
            self._pause.wait(self._retry_after)
        return True

    def _call(self, method: str, *args: Any) -> Any:
        self.round_trips += 1
        try:
            return getattr(self._store, method)(*args)
        except ClusterStoreError:
            raise
        except Exception as exc:
            raise store_error(self.description, exc) from exc

    def _failed(self, feed: Feed | None, exc: ClusterStoreError) -> None:
        if self._down_since is not None:
            return
        self._down_since = self._clock()
        self._down_cause = str(exc)
        self._unclaimed_at_down = feed.unclaimed() if feed is not None else 0
        _log.warning(
            "cluster store stopped answering: %s; ticks that cannot be claimed in time "
            "do not run here",
            exc,
            extra={"cluster_store": self.description, "cluster_event": "down"},
        )

    def _answered(self, feed: Feed) -> None:
        if self._down_since is None:
            return
        lasted = self._clock() - self._down_since
        lost = feed.unclaimed() - self._unclaimed_at_down
        self._down_since = None
        _log.info(
            "cluster store answers again after %.1f s: %s; %d tick(s) could not be "
            "claimed meanwhile and did not run here",
            lasted,
            self.description,
            lost,
            extra={
                "cluster_store": self.description,
                "cluster_event": "up",
                "cluster_down_seconds": lasted,
                "cluster_unclaimed": lost,
            },
        )

    def _claim(self, feed: Feed, claims: list[Claim]) -> bool:
        try:
            answers = check_claims(
                self.description, self._call("claim_many", claims, self._lease_ttl), claims
            )
        except ClusterStoreError as exc:
            feed.claims_failed()
            self._failed(feed, exc)
            return False
        self._hold_won([key for key, _tick, _limit in claims], [slot for _won, slot in answers])
        feed.answer_claims(answers)
        self._answered(feed)
        return True

    def _acquire(self, feed: Feed, wants: list[Want]) -> bool:
        try:
            slots = check_slots(
                self.description, self._call("acquire_many", wants, self._lease_ttl), wants
            )
        except ClusterStoreError as exc:
            feed.leases_failed()
            self._failed(feed, exc)
            return False
        self._hold_won([key for key, _limit in wants], slots)
        feed.answer_leases(slots)
        self._answered(feed)
        return True

    def _hold_won(self, keys: list[str], slots: list[int | None]) -> None:
        now = self._clock()
        for key, slot in zip(keys, slots):
            if slot is not None:
                self._hold((key, slot), now)

    def _hold(self, lease: Held, now: float) -> None:
        if not self._held:
            self._next_renewal = now + self._lease_ttl / 3
        self._held[lease] = now

    def _release(self, releases: list[Held]) -> None:
        now = self._clock()
        renewed = {lease: self._held.pop(lease, now) for lease in releases}
        for lease, at in self._unreleased.items():
            if at + self._lease_ttl > now:
                renewed.setdefault(lease, at)
        self._unreleased.clear()
        if not renewed:
            return
        try:
            self._call("release_many", list(renewed))
        except ClusterStoreError as exc:
            self._unreleased = renewed
            _log.debug("releasing %d lease(s) failed: %s", len(renewed), exc)

    def _renew(self) -> bool:
        leases = list(self._held)
        started = self._clock()
        self._next_renewal = started + self._lease_ttl / 3
        try:
            answer = self._call("renew_many", leases, self._lease_ttl)
            renewed = check_renewals(self.description, answer, leases)
        except ClusterStoreError as exc:
            # A failed call says nothing about the leases: they stay ours
            # until they expire, and renewing is tried again meanwhile.
            self._next_renewal = started + min(self._lease_ttl / 6, 1.0)
            expired = [lease for lease in leases if self._held[lease] + self._lease_ttl <= started]
            for lease in expired:
                self._lost(lease, f"renewal failed: {exc}")
            return False
        for lease, ok in zip(leases, renewed):
            if lease not in self._held:
                continue
            if ok:
                self._held[lease] = started
            else:
                self._lost(lease, "the store says it is no longer ours")
        return True

    def _lost(self, lease: Held, why: str) -> None:
        del self._held[lease]
        key, slot = lease
        # The run goes on; another replica may now start one beside it.
        _log.warning(
            "running lease %d of job %r lost (%s); max_instances no longer holds for it",
            slot,
            key,
            why,
            extra={"job_key": key, "cluster_store": self.description, "cluster_event": "lease_lost"},
        )


def coordinator(target: Any, *, lease_ttl: float | None = None) -> Coordinator:
    """The coordinator for ``target``: a ``Coordinator`` as it is, else one
    made for the store ``connect(target)`` gives (what ``Scheduler(cluster=...)``
    does with its argument)."""
    if isinstance(target, Coordinator):
        if lease_ttl is not None:
            raise TypeError("a Coordinator keeps the lease_ttl it was built with")
        return target
    return Coordinator(target, lease_ttl=DEFAULT_LEASE_TTL if lease_ttl is None else lease_ttl)
