"""The store protocols, what every store shares, the adapter, the answer checks and ``connect()``.

The batch protocol (``ClusterStore``)
-------------------------------------
The scheduler's coordinator thread calls a store with every tick of a pass
at once, ahead of the ticks' due time. Each method takes a whole batch and
answers it in one round trip to the engine; the answer is a list aligned
with the batch. An empty batch gets an empty answer without a round trip.

``claim_many(ticks, ttl)``
    Each item ``(key, tick, limit)`` claims tick ``tick`` (the Unix second it
    is due) of job ``key``. Exactly one caller across all replicas wins each
    ``(key, tick)``; a winner also takes one of the key's ``limit`` lease
    slots (0..limit-1) for ``ttl`` seconds in the same round trip. Answers:
    ``(False, None)`` claimed by someone else, or refused because the tick is
    at or past the retention horizon (see below); ``(True, slot)`` won and
    holds lease ``slot``; ``(True, None)`` won, but every slot is held by a
    lease that has not expired. One key may come several times in a batch
    (several ticks of one job): each won tick gets a slot of its own or None.
    The same ``(key, tick)`` twice in one batch is won at most once, by its
    first occurrence.
``acquire_many(wants, ttl)``
    Each ``(key, limit)`` takes a free slot of ``key`` for ``ttl`` seconds:
    the slot, or None when all ``limit`` slots are held by unexpired leases.
    An expired lease is taken over. A key named several times gets distinct
    slots.
``renew_many(leases, ttl)``
    Each ``(key, slot)`` that this store's owner holds and that has not
    expired is extended to ``ttl`` seconds from now: True; otherwise False
    (expired, taken over, released or never ours).
``release_many(leases)``
    Drops our leases on those slots; someone else's lease is left alone.
``close()``
    Closes the store's connections and stops any thread it started; the
    store is not used afterwards (calls raise ``ClusterStoreError``).

Clock
    Expiry, renewal and retention follow the engine's clock only, never a
    replica's: replicas' clocks may disagree.
Retention
    Claims are kept for ``retention`` seconds (default 10 minutes), then
    swept. A tick that the engine's clock already puts ``retention`` seconds
    in the past is refused to every caller, as its claim may be gone: a
    second winner would run it twice. A claim made early (a replica whose
    clock runs ahead) is kept until its tick is past the horizon.
Bounds
    Every call returns or raises within about ``timeout`` seconds plus the
    time to connect, also against an engine that holds its connections open
    but never answers.
Threads
    A store is called from one coordinator thread, but it is thread-safe: calls
    from several threads take turns.
Fork
    After ``os.fork()`` the child gets a new owner identity (so it does not
    renew or release the parent's leases) and new connections, and never
    touches the parent's sockets.
Errors
    A failed call raises ``ClusterStoreError`` whose message starts with the
    store's ``description``. Text that brisklet produces about a store
    (descriptions, ``repr``, errors) never holds a credential.

``SingleClusterStore`` is the older protocol of one item per call; ``connect()``
wraps such a store in ``OneAtATime``, which checks every answer it gets.
"""

from __future__ import annotations

import inspect
import math
import os
import re
import secrets
import socket
import weakref
from collections.abc import Sequence
from typing import Any, Protocol, runtime_checkable
from urllib.parse import quote, unquote

DEFAULT_RETENTION = 600.0
DEFAULT_TIMEOUT = 3.0


class ClusterStoreError(Exception):
    """A call on the cluster store failed, or the store answered nonsense.

    The message starts with the store's description and names the cause, e.g.
    ``"PostgreSQL at 127.0.0.1:5432/app: OperationalError: connection refused"``.
    ``store`` holds that description; ``__cause__`` holds the original error.
    """

    def __init__(self, message: str, *, store: str | None = None) -> None:
        super().__init__(message)
        self.store = store


@runtime_checkable
class ClusterStore(Protocol):
    """A store that answers whole batches, each call one round trip to its engine.

    See the module's documentation for what each method must do.
    """

    #: Where the store lives, for messages; never holds a credential.
    description: str

    def claim_many(
        self, ticks: Sequence[tuple[str, int, int]], ttl: float
    ) -> Sequence[tuple[bool, int | None]]:
        """Claims each ``(key, tick, limit)``; a won claim also takes a lease slot."""
        ...

    def acquire_many(self, wants: Sequence[tuple[str, int]], ttl: float) -> Sequence[int | None]:
        """Takes a free slot of each ``(key, limit)`` for ``ttl`` seconds, or None."""
        ...

    def renew_many(self, leases: Sequence[tuple[str, int]], ttl: float) -> Sequence[bool]:
        """Extends each of our unexpired ``(key, slot)`` leases to ``ttl`` seconds from now."""
        ...

    def release_many(self, leases: Sequence[tuple[str, int]]) -> None:
        """Drops our leases on those slots; leaves anyone else's alone."""
        ...

    def close(self) -> None:
        """Closes connections and stops the store's threads."""
        ...


@runtime_checkable
class SingleClusterStore(Protocol):
    """The one-at-a-time store protocol; ``connect()`` adapts it with ``OneAtATime``.

    The same rules hold as for ``ClusterStore`` (engine clock, retention,
    bounds, fork, thread-safety), one item per call.
    """

    #: Where the store lives, for messages; never holds a credential.
    description: str

    def claim(self, key: str, tick: int) -> bool:
        """Claims tick ``tick`` (Unix seconds it was due) of job ``key``.

        True for exactly one caller across all replicas, False for the others
        (and for everyone once the tick is past the retention horizon).
        """
        ...

    def acquire(self, key: str, limit: int, ttl: float) -> int | None:
        """Takes one of the ``limit`` lease slots of ``key`` for ``ttl`` seconds.

        Returns the slot (0..limit-1), or None when every slot is held by a
        lease that has not expired. An expired lease may be taken over.
        """
        ...

    def renew(self, key: str, slot: int, ttl: float) -> bool:
        """Extends our lease on ``slot`` to ``ttl`` seconds from now.

        False when the lease has expired or belongs to someone else.
        """
        ...

    def release(self, key: str, slot: int) -> None:
        """Drops our lease on ``slot``; leaves someone else's lease alone."""
        ...

    def close(self) -> None:
        """Releases connections; the store is not used afterwards."""
        ...


# --------------------------------------------------------------------------
# Messages


def one_line(exc: BaseException) -> str:
    """An exception's text on one line: driver messages often span several."""
    text = "; ".join(part.strip() for part in str(exc).splitlines() if part.strip())
    return text or "no details"


def store_error(
    description: str, exc: BaseException, *, secrets_: Sequence[str] = ()
) -> ClusterStoreError:
    """``ClusterStoreError`` for a failed call: the store, the error's type and text.

    Any of ``secrets_`` found in the driver's text is masked.
    """
    return ClusterStoreError(
        f"{description}: {type(exc).__name__}: {scrub(one_line(exc), secrets_)}", store=description
    )


def closed_error(description: str, what: str = "store") -> ClusterStoreError:
    return ClusterStoreError(f"{description}: {what} is closed", store=description)


def scrub(text: str, secrets_: Sequence[str]) -> str:
    for secret in secrets_:
        # A very short password would mask half the message, and says little.
        if len(secret) >= 3:
            text = text.replace(secret, "***")
    return text


# --------------------------------------------------------------------------
# Owners, arguments, fork


def new_owner() -> str:
    """An identity for this process in the engine: ``<host>:<pid>:<random>``."""
    host = "".join(c if c.isalnum() or c in "-._" else "-" for c in socket.gethostname())
    return f"{host[:40] or 'host'}:{os.getpid()}:{secrets.token_hex(4)}"


def check_key(key: Any) -> str:
    if not isinstance(key, str):
        raise TypeError(f"job key must be a str, not {type(key).__name__}")
    if not key:
        raise ValueError("job key must not be empty")
    return key


def check_int(name: str, value: Any, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{name} must be >= {minimum}, got {value}")
    return value


def check_seconds(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    seconds = float(value)
    if not math.isfinite(seconds) or seconds <= 0:
        raise ValueError(f"{name} must be a positive number of seconds, got {seconds!r}")
    return seconds


def _check_batch(name: str, batch: Any, width: int) -> list[tuple[Any, ...]]:
    if isinstance(batch, (str, bytes)) or not isinstance(batch, Sequence):
        raise TypeError(f"{name} must be a sequence of tuples, not {type(batch).__name__}")
    items = []
    for item in batch:
        if not isinstance(item, tuple) or len(item) != width:
            raise TypeError(f"each of {name} must be a tuple of {width}, got {item!r}")
        items.append(item)
    return items


def check_ticks(ticks: Any) -> list[tuple[str, int, int]]:
    """The claim batch, every ``(key, tick, limit)`` checked."""
    return [
        (check_key(key), check_int("tick", tick, 0), check_int("limit", limit, 1))
        for key, tick, limit in _check_batch("ticks", ticks, 3)
    ]


def check_wants(wants: Any) -> list[tuple[str, int]]:
    return [
        (check_key(key), check_int("limit", limit, 1))
        for key, limit in _check_batch("wants", wants, 2)
    ]


def check_leases(leases: Any) -> list[tuple[str, int]]:
    return [
        (check_key(key), check_int("slot", slot, 0))
        for key, slot in _check_batch("leases", leases, 2)
    ]


# Stores (and the coordinator) keep per-process state: connections, owner
# id, threads. A forked child drops all of it without touching what the
# parent still uses: each registered object's _after_fork() runs in the child.
_fork_aware: weakref.WeakSet[Any] = weakref.WeakSet()


def forget_after_fork(obj: Any) -> None:
    """Calls ``obj._after_fork()`` in the child after each ``os.fork()``, while obj lives."""
    _fork_aware.add(obj)


def _after_fork_in_child() -> None:
    for obj in list(_fork_aware):
        obj._after_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


# --------------------------------------------------------------------------
# URLs and their credentials

_ESCAPES = re.compile(r"%[0-9A-Fa-f]{2}")
# Characters a URL's password may hold as they are; anything else is escaped.
_USERINFO_SAFE = "!$&'()*+,;=-._~"


def _well_escaped(text: str) -> bool:
    """True when every % starts an escape and nothing needs escaping."""
    bare = _ESCAPES.sub("", text)
    return "%" not in bare and not any(c in bare for c in "/?#@[]:")


def split_url(url: str) -> tuple[str, str | None, str | None, str] | None:
    """``(scheme, user, password, rest)`` of ``scheme://user:password@rest``, all
    as written, or None when ``url`` has no ``://``.

    Passwords often hold characters that a URL would need escaped (``/``,
    ``@``, ``%``, ``?``); a URL parser then reads part of the password as
    the host or path, and shows it there. Here the credentials end at the
    last ``@`` (hosts hold none), unless that ``@`` is inside the query.
    """
    scheme, sep, after = url.partition("://")
    if not sep:
        return None
    at = after.rfind("@")
    query = after.find("?")
    if 0 <= query < at and "=" in after[query:at] and "@" in after[:query]:
        # "...@host/db?application_name=a@b": that @ is the query's.
        at = after.rfind("@", 0, query)
    if at < 0:
        return scheme, None, None, after
    userinfo, rest = after[:at], after[at + 1 :]
    user, colon, password = userinfo.partition(":")
    return scheme, user, (password if colon else None), rest


def _escape(part: str) -> str:
    return part if _well_escaped(part) else quote(part, safe=_USERINFO_SAFE)


def normalize_url(url: str) -> str:
    """``url`` with its user and password escaped where they were not, so that
    a URL parser finds the host, port and path where they are."""
    parts = split_url(url)
    if parts is None or parts[1] is None:
        return url
    scheme, user, password, rest = parts
    assert user is not None
    userinfo = _escape(user) + ("" if password is None else ":" + _escape(password))
    return f"{scheme}://{userinfo}@{rest}"


def url_password(url: str) -> list[str]:
    """The password of ``url`` as written and as meant (unescaped), for masking."""
    parts = split_url(url)
    found: list[str] = []
    if parts is not None and parts[2]:
        found += [parts[2], unquote(parts[2])]
    # ?password=... in the query (libpq and redis-py both take it), or
    # redis-py's ?ssl_password=...
    for match in re.finditer(r"[?&]\w*password=([^&#]*)", url):
        found += [match.group(1), unquote(match.group(1))]
    return [text for text in found if text]


def mask_url(url: str) -> str:
    """``url`` with its password, in the user part or in the query, shown as ``***``."""
    parts = split_url(url)
    if parts is None:
        return url
    scheme, user, password, rest = parts
    rest = re.sub(r"([?&]\w*password=)[^&#]*", r"\1***", rest)
    if user is None:
        return f"{scheme}://{rest}"
    return f"{scheme}://{user}{'' if password is None else ':***'}@{rest}"


class EngineStore:
    """What the built-in stores share: their owner identity, retention and
    timeout, and a ``repr`` that shows where they connect, password masked."""

    _owner: str
    _retention: float
    _timeout: float
    _shown: str

    @property
    def owner(self) -> str:
        """This process's identity in the engine; a forked child gets a new one."""
        return self._owner

    @property
    def retention(self) -> float:
        return self._retention

    @property
    def timeout(self) -> float:
        return self._timeout

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self._shown}>"


# --------------------------------------------------------------------------
# Answers: what the coordinator accepts from any store


def _answer_type(answer: Any) -> str:
    return f"{type(answer).__name__} {_short_repr(answer)}"


def _short_repr(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _refuse(description: str, method: str, what: str) -> ClusterStoreError:
    return ClusterStoreError(f"{description}: {method} {what}", store=description)


def _close_if_coroutine(answer: Any) -> None:
    # An async def method answers a coroutine that nobody will await; closing
    # it spares the "never awaited" warning.
    if inspect.iscoroutine(answer):
        answer.close()


def _is_slot(value: Any, limit: int) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value < limit


def _answer_list(description: str, method: str, answer: Any, expected: int) -> list[Any]:
    if not isinstance(answer, (list, tuple)):
        _close_if_coroutine(answer)
        raise _refuse(
            description, method, f"answered {_answer_type(answer)}, expected a list of {expected}"
        )
    if len(answer) != expected:
        raise _refuse(
            description, method, f"answered {len(answer)} items for a batch of {expected}"
        )
    return list(answer)


def check_claims(
    description: str, answer: Any, ticks: Sequence[tuple[str, int, int]]
) -> list[tuple[bool, int | None]]:
    """``answer`` of ``claim_many(ticks)``, checked item by item.

    Each item must be ``(False, None)``, ``(True, None)`` or ``(True, slot)``
    with a slot in 0..limit-1 that no other item of the answer gave the same
    key; otherwise ``ClusterStoreError`` naming the store and the item.
    """
    items = _answer_list(description, "claim_many", answer, len(ticks))
    taken: set[tuple[str, int]] = set()
    checked: list[tuple[bool, int | None]] = []
    for index, (item, (key, _tick, limit)) in enumerate(zip(items, ticks)):
        where = f"item {index} ({key!r})"
        if not isinstance(item, (tuple, list)) or len(item) != 2:
            raise _refuse(
                description, "claim_many",
                f"answered {_answer_type(item)} for {where}, expected (won, slot)",
            )
        won, slot = item
        if not isinstance(won, bool):
            raise _refuse(
                description, "claim_many",
                f"answered won={_answer_type(won)} for {where}, expected True or False",
            )
        if slot is not None:
            if not won:
                raise _refuse(
                    description, "claim_many", f"answered a slot for {where}, which it lost"
                )
            if not _is_slot(slot, limit):
                raise _refuse(
                    description, "claim_many",
                    f"answered slot {_answer_type(slot)} for {where}, "
                    f"expected None or 0..{limit - 1}",
                )
            if (key, slot) in taken:
                raise _refuse(
                    description, "claim_many", f"answered slot {slot} of {key!r} twice"
                )
            taken.add((key, slot))
        checked.append((won, slot))
    return checked


def check_slots(
    description: str, answer: Any, wants: Sequence[tuple[str, int]]
) -> list[int | None]:
    """``answer`` of ``acquire_many(wants)``: each None or a slot in 0..limit-1, distinct per key."""
    items = _answer_list(description, "acquire_many", answer, len(wants))
    taken: set[tuple[str, int]] = set()
    for index, (slot, (key, limit)) in enumerate(zip(items, wants)):
        if slot is None:
            continue
        if not _is_slot(slot, limit):
            _close_if_coroutine(slot)
            raise _refuse(
                description, "acquire_many",
                f"answered {_answer_type(slot)} for item {index} ({key!r}), "
                f"expected None or a slot in 0..{limit - 1}",
            )
        if (key, slot) in taken:
            raise _refuse(description, "acquire_many", f"answered slot {slot} of {key!r} twice")
        taken.add((key, slot))
    return items


def check_renewals(
    description: str, answer: Any, leases: Sequence[tuple[str, int]]
) -> list[bool]:
    """``answer`` of ``renew_many(leases)``: exactly a bool per lease."""
    items = _answer_list(description, "renew_many", answer, len(leases))
    for index, (renewed, (key, slot)) in enumerate(zip(items, leases)):
        if not isinstance(renewed, bool):
            _close_if_coroutine(renewed)
            raise _refuse(
                description, "renew_many",
                f"answered {_answer_type(renewed)} for item {index} ({key!r}, slot {slot}), "
                "expected True or False",
            )
    return items


# --------------------------------------------------------------------------
# The adapter


class OneAtATime:
    """A ``SingleClusterStore`` seen as a ``ClusterStore``: one call per item.

    ``claim_many`` claims each tick, then acquires a slot for each won one.
    Every answer is checked: ``claim`` and ``renew`` must answer exactly a
    bool, ``acquire`` a slot in 0..limit-1 (an int, not a bool) or None;
    anything else raises ``ClusterStoreError`` naming the store, the method
    and the answer. Errors of the store are raised as ``ClusterStoreError``
    prefixed with its description. Thread-safety, bounds and fork are the
    wrapped store's.
    """

    def __init__(self, store: Any) -> None:
        self.store = store
        description = getattr(store, "description", None)
        self.description: str = (
            description if isinstance(description, str) else type(store).__name__
        )

    def __repr__(self) -> str:
        return f"<OneAtATime {self.description}>"

    def _call(self, method: str, *args: Any) -> Any:
        try:
            return getattr(self.store, method)(*args)
        except ClusterStoreError:
            raise
        except Exception as exc:
            raise store_error(self.description, exc) from exc

    def _wrong(self, method: str, answer: Any, expected: str) -> ClusterStoreError:
        _close_if_coroutine(answer)
        return _refuse(self.description, method, f"answered {_answer_type(answer)}, expected {expected}")

    def _claim(self, key: str, tick: int) -> bool:
        won = self._call("claim", key, tick)
        if not isinstance(won, bool):
            raise self._wrong("claim", won, "True or False")
        return won

    def _acquire(self, key: str, limit: int, ttl: float) -> int | None:
        slot = self._call("acquire", key, limit, ttl)
        if slot is not None and not _is_slot(slot, limit):
            raise self._wrong("acquire", slot, f"None or a slot in 0..{limit - 1}")
        return slot  # type: ignore[no-any-return]

    def claim_many(
        self, ticks: Sequence[tuple[str, int, int]], ttl: float
    ) -> list[tuple[bool, int | None]]:
        ticks = check_ticks(ticks)
        ttl = check_seconds("ttl", ttl)
        answer: list[tuple[bool, int | None]] = []
        for key, tick, limit in ticks:
            if not self._claim(key, tick):
                answer.append((False, None))
            else:
                answer.append((True, self._acquire(key, limit, ttl)))
        return answer

    def acquire_many(self, wants: Sequence[tuple[str, int]], ttl: float) -> list[int | None]:
        wants = check_wants(wants)
        ttl = check_seconds("ttl", ttl)
        return [self._acquire(key, limit, ttl) for key, limit in wants]

    def renew_many(self, leases: Sequence[tuple[str, int]], ttl: float) -> list[bool]:
        leases = check_leases(leases)
        ttl = check_seconds("ttl", ttl)
        answer = []
        for key, slot in leases:
            renewed = self._call("renew", key, slot, ttl)
            if not isinstance(renewed, bool):
                raise self._wrong("renew", renewed, "True or False")
            answer.append(renewed)
        return answer

    def release_many(self, leases: Sequence[tuple[str, int]]) -> None:
        for key, slot in check_leases(leases):
            _close_if_coroutine(self._call("release", key, slot))

    def close(self) -> None:
        _close_if_coroutine(self._call("close"))


# --------------------------------------------------------------------------
# connect()

_BATCH_MEMBERS = ("claim_many", "acquire_many", "renew_many", "release_many", "close")
_SINGLE_MEMBERS = ("claim", "acquire", "renew", "release", "close")
_POSTGRES_SCHEMES = ("postgresql", "postgres")
_REDIS_SCHEMES = ("redis", "rediss", "unix")


def _lacking(target: Any, members: tuple[str, ...]) -> list[str]:
    missing = [name for name in members if not callable(getattr(target, name, None))]
    if not isinstance(getattr(target, "description", None), str):
        missing.insert(0, "description")
    return missing


def connect(
    target: Any, *, retention: float | None = None, timeout: float | None = None
) -> ClusterStore:
    """Returns the store for ``target``; no connection is made here.

    A URL string gives a ``PostgresStore`` (``postgresql://``, ``postgres://``)
    or a ``RedisStore`` (``redis://``, ``rediss://``, ``unix://``), built with
    ``retention`` and ``timeout`` when given. An object with the members of
    ``ClusterStore`` is returned as it is; one with the members of
    ``SingleClusterStore`` is wrapped in ``OneAtATime``. Anything else is a
    ``TypeError`` naming what it lacks.
    """
    if isinstance(target, str):
        options = {}
        if retention is not None:
            options["retention"] = retention
        if timeout is not None:
            options["timeout"] = timeout
        scheme, sep, _ = target.partition("://")
        scheme = scheme.lower()
        if sep and scheme in _POSTGRES_SCHEMES:
            from ._postgres import PostgresStore

            return PostgresStore(target, **options)
        if sep and scheme in _REDIS_SCHEMES:
            from ._redis import RedisStore

            return RedisStore(target, **options)
        # The URL itself is not repeated: it may hold a password.
        expected = "postgresql://, postgres://, redis://, rediss:// or unix://"
        if not sep:
            raise ValueError(f"cluster store URL has no scheme; expected {expected}")
        if not scheme.isascii() or not scheme.replace("+", "").replace("-", "").isalnum():
            raise ValueError(f"cluster store URL has no known scheme; expected {expected}")
        raise ValueError(f"unsupported cluster store URL scheme {scheme!r}; expected {expected}")
    if isinstance(target, (bytes, bytearray)):
        raise TypeError("cluster store URL must be a str, not bytes")
    batch_missing = _lacking(target, _BATCH_MEMBERS)
    single_missing = _lacking(target, _SINGLE_MEMBERS)
    if batch_missing and single_missing:
        closer = batch_missing if len(batch_missing) <= len(single_missing) else single_missing
        raise TypeError(
            "cluster store must be a URL or an object with description, claim_many, "
            "acquire_many, renew_many, release_many and close (or the one-at-a-time "
            f"claim, acquire, renew, release and close); {type(target).__name__} lacks "
            f"{', '.join(closer)}"
        )
    if retention is not None or timeout is not None:
        raise TypeError("retention and timeout apply to URLs; configure a store object yourself")
    if not batch_missing:
        return target  # type: ignore[no-any-return]
    return OneAtATime(target)
