"""Cluster mode: run each tick of each job once across several replicas.

Several processes (replicas) may run the same schedule. Before a worker runs a
tick it *claims* it in a shared store; one replica wins the claim and runs the
callback, every other replica skips that tick. A job that caps how many of its
runs may overlap across the cluster also takes a *lease* on one of ``limit``
slots for as long as its callback runs.

Two engines are built in::

    from brisklet import cluster

    coordinator = cluster.Coordinator(cluster.connect("postgresql://app@db:5432/app"))
    # or cluster.connect("redis://cache:6379/0")

    if coordinator.claim("nightly-report", tick):      # tick: Unix time it was due
        lease = coordinator.acquire("nightly-report", limit=1)
        if lease is not None:
            try:
                run_the_callback()
            finally:
                coordinator.release(lease)

``connect(target)`` takes a URL (``postgresql://``, ``postgres://``,
``redis://``, ``rediss://``, or ``unix://`` for a Redis socket) and imports the
engine's client library only then: psycopg 3 (``pip install brisklet[postgres]``)
or redis-py (``pip install brisklet[redis]``).

Guarantees
----------
* While the engine answers, each ``(key, tick)`` is claimed by exactly one
  caller across all replicas. When a call fails (engine down or too slow), the
  caller gets ``ClusterStoreError`` and skips the tick, so a tick may be lost
  during an outage but is never run twice.
* Claims are kept for ``retention`` seconds (default 10 minutes) and then
  swept. A tick that is already older than the retention period, judged by the
  engine's clock, is refused (``False`` for every caller), because its claim
  may be gone: keep ``retention`` above the longest delay with which a tick may
  still be run.
* Leases expire ``ttl`` seconds after they were taken or last renewed, judged
  by the engine's clock; the slot of a replica that died is free again after
  that. ``Coordinator`` renews the leases it holds in the background.
* Every call gives up within a short bound: about ``timeout`` seconds to
  connect plus ``timeout`` seconds for the call itself.

Writing a store for another engine
----------------------------------
Any object with the members of ``ClusterStore`` can be passed to
``connect()`` or ``Coordinator()``. Its methods are called from several worker
threads at once, so they must be thread-safe, and each must return or raise
within a few seconds: a worker is blocked for as long as the call takes.
Expiry and retention must follow the engine's clock, never the replicas'
clocks, which may disagree. After ``os.fork()`` the child must get a new owner
identity and must not use the parent's connections (``os.register_at_fork``).
Errors may be any exception; ``Coordinator`` reports them as
``ClusterStoreError`` prefixed with the store's ``description``.
"""

from __future__ import annotations

import hashlib
import logging
import math
import os
import secrets
import select
import socket
import threading
import time
import weakref
from typing import Any, Protocol, runtime_checkable
from urllib.parse import parse_qs, urlsplit

__all__ = [
    "ClusterStore",
    "ClusterStoreError",
    "Coordinator",
    "Lease",
    "PostgresStore",
    "RedisStore",
    "connect",
]

DEFAULT_RETENTION = 600.0
DEFAULT_TIMEOUT = 3.0
DEFAULT_LEASE_TTL = 15.0

_log = logging.getLogger("brisklet.cluster")


class ClusterStoreError(Exception):
    """A call on the cluster store failed.

    The message starts with the store's description and names the cause, e.g.
    ``"PostgreSQL at 127.0.0.1:5432/app: OperationalError: connection refused"``.
    ``store`` holds that description; ``__cause__`` holds the original error.
    """

    def __init__(self, message: str, *, store: str | None = None) -> None:
        super().__init__(message)
        self.store = store


@runtime_checkable
class ClusterStore(Protocol):
    """What an engine implements to coordinate replicas.

    All methods are synchronous, are called from several threads at once, and
    must finish or raise within a few seconds.
    """

    #: Where the store lives, for error messages; never includes a password.
    description: str

    def claim(self, key: str, tick: int) -> bool:
        """Claim tick ``tick`` (Unix seconds it was due) of job ``key``.

        True for exactly one caller across all replicas, False for the others.
        Claims are kept for the store's retention period, then swept.
        """
        ...

    def acquire(self, key: str, limit: int, ttl: float) -> int | None:
        """Take one of the ``limit`` lease slots of ``key`` for ``ttl`` seconds.

        Returns the slot (0..limit-1), or None when every slot is held by a
        lease that has not expired. An expired lease may be taken over.
        """
        ...

    def renew(self, key: str, slot: int, ttl: float) -> bool:
        """Extend our lease on ``slot`` to ``ttl`` seconds from now.

        False when the lease has expired or belongs to someone else.
        """
        ...

    def release(self, key: str, slot: int) -> None:
        """Drop our lease on ``slot``; leaves someone else's lease alone."""
        ...

    def close(self) -> None:
        """Release connections; the store is not used afterwards."""
        ...


# --------------------------------------------------------------------------
# Shared helpers


def _one_line(exc: BaseException) -> str:
    # Driver messages often span lines (libpq adds hints); a job's last_error
    # reads better on one.
    text = "; ".join(part.strip() for part in str(exc).splitlines() if part.strip())
    return text or "no details"


def _failure(description: str, exc: BaseException) -> ClusterStoreError:
    return ClusterStoreError(
        f"{description}: {type(exc).__name__}: {_one_line(exc)}", store=description
    )


def _closed_error(description: str, what: str) -> ClusterStoreError:
    return ClusterStoreError(f"{description}: {what} is closed", store=description)


def _new_owner() -> str:
    host = "".join(c if c.isalnum() or c in "-._" else "-" for c in socket.gethostname())
    return f"{host[:40] or 'host'}:{os.getpid()}:{secrets.token_hex(4)}"


def _check_key(key: Any) -> str:
    if not isinstance(key, str):
        raise TypeError(f"job key must be a str, not {type(key).__name__}")
    if not key:
        raise ValueError("job key must not be empty")
    return key


def _check_int(name: str, value: Any, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{name} must be >= {minimum}, got {value}")
    return value


def _check_seconds(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value) or value <= 0:
        raise ValueError(f"{name} must be a positive number of seconds, got {value!r}")
    return value


# Stores and coordinators keep per-process state (connections, owner id,
# leases, threads). A forked child must drop all of it without touching what
# the parent still uses.
_fork_aware: "weakref.WeakSet[Any]" = weakref.WeakSet()


def _forget_after_fork() -> None:
    _watchdog.reset()
    for obj in list(_fork_aware):
        obj._after_fork()


# --------------------------------------------------------------------------
# PostgreSQL


class _Call:
    __slots__ = ("deadline", "fd", "fired")

    def __init__(self, deadline: float, fd: int) -> None:
        self.deadline = deadline
        self.fd = fd
        self.fired = False


class _Watchdog:
    """Cuts the socket under a PostgreSQL call that outlives its deadline.

    statement_timeout only works while the server process runs. A frozen
    server (stopped process, stalled disk, paused VM) keeps the TCP connection
    acknowledged, so libpq would wait for the reply forever. Shutting the
    socket down makes libpq see end-of-file at once. One thread serves every
    store of the process and sleeps until the earliest deadline.
    """

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        self._calls: dict[_Call, None] = {}
        self._wake_at: float | None = None
        self._thread: threading.Thread | None = None

    def arm(self, fd: int, seconds: float) -> _Call:
        call = _Call(time.monotonic() + seconds, fd)
        with self._cond:
            self._calls[call] = None
            if self._thread is None:
                self._thread = threading.Thread(
                    target=self._run, name="brisklet-cluster-watchdog", daemon=True
                )
                self._thread.start()
            elif self._wake_at is None or call.deadline < self._wake_at:
                self._cond.notify()
        return call

    def disarm(self, call: _Call) -> bool:
        """Forgets the call; True when its socket was cut."""
        with self._cond:
            self._calls.pop(call, None)
        return call.fired

    def _run(self) -> None:
        cond = self._cond
        with cond:
            while True:
                now = time.monotonic()
                earliest = None
                for call in list(self._calls):
                    if call.deadline <= now:
                        del self._calls[call]
                        call.fired = True
                        _cut(call.fd)
                    elif earliest is None or call.deadline < earliest:
                        earliest = call.deadline
                self._wake_at = earliest
                cond.wait(None if earliest is None else earliest - now)


def _cut(fd: int) -> None:
    try:
        sock = socket.socket(fileno=os.dup(fd))
    except OSError:
        return
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    finally:
        sock.close()


_watchdog = _Watchdog()


def _has_input(fd: int) -> bool:
    # An idle autocommit connection never has anything to read: readable
    # means the server closed it (restart, admin kill) or sent a fatal notice.
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return bool(poller.poll(0))


class _PgLink:
    """One thread's connection, closed when that thread ends."""

    __slots__ = ("conn", "cursor", "pid", "lock", "__weakref__")

    def __init__(self) -> None:
        self.conn: Any = None
        self.cursor: Any = None
        self.pid = os.getpid()
        self.lock = threading.Lock()

    def drop(self) -> None:
        conn, self.conn, self.cursor = self.conn, None, None
        if conn is not None and self.pid == os.getpid():
            try:
                conn.close()
            except Exception:
                pass

    def __del__(self) -> None:
        try:
            self.drop()
        except Exception:
            pass  # interpreter shutdown: modules may already be torn down


# Connections inherited across fork: the child keeps them referenced so that
# nothing finalizes them in the child; their sockets belong to the parent.
_inherited: list[Any] = []

_PG_SCHEMA_LOCK = 0x6272_6B6C  # advisory lock id: schema creation by concurrent replicas

_PG_SCHEMA = """
CREATE TABLE IF NOT EXISTS brisklet_claims (
    job_key    text        NOT NULL,
    tick       bigint      NOT NULL,
    owner      text        NOT NULL,
    claimed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (job_key, tick)
);
CREATE INDEX IF NOT EXISTS brisklet_claims_claimed_at ON brisklet_claims (claimed_at);
CREATE TABLE IF NOT EXISTS brisklet_leases (
    job_key    text        NOT NULL,
    slot       int         NOT NULL,
    owner      text        NOT NULL,
    expires_at timestamptz NOT NULL,
    PRIMARY KEY (job_key, slot)
)
"""

# A tick at or past the retention horizon is refused: its claim may have been
# swept already, and a second winner would run it twice.
_PG_CLAIM = """
INSERT INTO brisklet_claims (job_key, tick, owner, claimed_at)
SELECT %(key)s::text, %(tick)s::bigint, %(owner)s::text, now()
WHERE %(tick)s::bigint > extract(epoch FROM now())::float8 - %(retention)s::float8
ON CONFLICT (job_key, tick) DO NOTHING
RETURNING true
"""

# Claims go only once both their claim time and their tick are past the
# retention period plus a grace that outlasts any claim statement still in
# flight (they are bounded by statement_timeout), so a claim that passed the
# horizon test above always finds the row it conflicts with.
_PG_SWEEP_CLAIMS = """
DELETE FROM brisklet_claims
WHERE claimed_at < now() - make_interval(secs => %(retention)s::float8)
  AND tick < extract(epoch FROM now())::float8 - %(retention)s::float8 - %(grace)s::float8
"""

_PG_SWEEP_LEASES = """
DELETE FROM brisklet_leases
WHERE expires_at < now() - make_interval(secs => %(retention)s::float8)
"""

_PG_LIVE_SLOTS = """
SELECT slot FROM brisklet_leases
WHERE job_key = %(key)s::text AND slot < %(limit)s::int AND expires_at > now()
"""

# Insert the slot, or take it over when the lease in it has expired. Under
# concurrent takeovers the row lock serialises them and the loser re-checks
# the condition against the winner's row, so only one gets a row back.
_PG_ACQUIRE = """
INSERT INTO brisklet_leases AS l (job_key, slot, owner, expires_at)
VALUES (%(key)s::text, %(slot)s::int, %(owner)s::text,
        now() + make_interval(secs => %(ttl)s::float8))
ON CONFLICT (job_key, slot) DO UPDATE
    SET owner = EXCLUDED.owner, expires_at = EXCLUDED.expires_at
    WHERE l.expires_at <= now()
RETURNING l.slot
"""

_PG_RENEW = """
UPDATE brisklet_leases SET expires_at = now() + make_interval(secs => %(ttl)s::float8)
WHERE job_key = %(key)s::text AND slot = %(slot)s::int AND owner = %(owner)s::text
  AND expires_at > now()
RETURNING true
"""

_PG_RELEASE = """
DELETE FROM brisklet_leases
WHERE job_key = %(key)s::text AND slot = %(slot)s::int AND owner = %(owner)s::text
"""


def _import_psycopg() -> Any:
    try:
        import psycopg  # type: ignore[import-not-found,unused-ignore]
    except ImportError as exc:
        raise ImportError(
            "the PostgreSQL cluster store needs psycopg 3: pip install brisklet[postgres]"
        ) from exc
    return psycopg


def _pg_description(params: dict[str, Any]) -> str:
    host = str(params.get("host") or os.environ.get("PGHOST") or "localhost")
    port = str(params.get("port") or os.environ.get("PGPORT") or "5432")
    dbname = str(
        params.get("dbname") or os.environ.get("PGDATABASE") or params.get("user") or ""
    )
    if ":" in host and not host.startswith("/") and "," not in host:
        host = f"[{host}]"
    return f"PostgreSQL at {host}:{port}/{dbname}"


class PostgresStore:
    """Cluster store in PostgreSQL tables, through psycopg 3.

    ``url`` is a libpq URL or connection string. Tables ``brisklet_claims``
    and ``brisklet_leases`` are created when missing. Each calling thread gets
    its own autocommit connection, made on first use and made again after it
    failed. ``retention`` is how long claims are kept (seconds); ``timeout``
    bounds connecting and each call (seconds; libpq connects in no less
    than 2 s).
    """

    def __init__(
        self, url: str, *, retention: float = DEFAULT_RETENTION, timeout: float = DEFAULT_TIMEOUT
    ) -> None:
        psycopg = _import_psycopg()
        from psycopg.conninfo import conninfo_to_dict  # type: ignore[import-not-found,unused-ignore]

        if not isinstance(url, str):
            raise TypeError(f"PostgreSQL URL must be a str, not {type(url).__name__}")
        self._retention = _check_seconds("retention", retention)
        self._timeout = _check_seconds("timeout", timeout)
        try:
            params = conninfo_to_dict(url)
        except psycopg.Error as exc:
            raise ValueError(f"invalid PostgreSQL URL: {_one_line(exc)}") from None
        self._psycopg = psycopg
        self._url = url
        self.description = _pg_description(params)
        ms = max(1, int(self._timeout * 1000))
        options = " ".join(
            filter(None, [params.get("options"), f"-c statement_timeout={ms}", f"-c lock_timeout={ms}"])
        )
        self._connect_args: dict[str, Any] = dict(
            autocommit=True,
            connect_timeout=max(2, math.ceil(self._timeout)),
            options=options,
            # A server whose host vanished stops acknowledging; these make the
            # kernel give up on the socket within the bound.
            keepalives=1,
            keepalives_idle=max(1, int(self._timeout)),
            keepalives_interval=1,
            keepalives_count=3,
            tcp_user_timeout=ms,
        )
        self._user_app_name = params.get("application_name")
        # Server-side statement_timeout answers first when the server is alive;
        # the watchdog is for when it is not.
        self._call_bound = self._timeout + 0.5
        self._sweep_every = min(60.0, max(0.1, self._retention / 4))
        self._sweep_grace = self._timeout + 1.0
        self._schema_ready = False
        self._closed = False
        self._setup()
        _fork_aware.add(self)

    def _setup(self) -> None:
        self._owner = _new_owner()
        self._local = threading.local()
        self._links: weakref.WeakSet[_PgLink] = weakref.WeakSet()
        self._sweep_lock = threading.Lock()
        self._last_sweep = -math.inf

    def _after_fork(self) -> None:
        _inherited.extend(link.conn for link in list(self._links) if link.conn is not None)
        self._setup()

    @property
    def owner(self) -> str:
        """This process's identity in the tables; a forked child gets a new one."""
        return self._owner

    @property
    def retention(self) -> float:
        return self._retention

    @property
    def timeout(self) -> float:
        return self._timeout

    def __repr__(self) -> str:
        return f"<PostgresStore {self.description}>"

    # -- connections -------------------------------------------------------

    def _link(self) -> _PgLink:
        link = getattr(self._local, "link", None)
        if link is None:
            link = _PgLink()
            self._local.link = link
            self._links.add(link)
        return link

    def _connect(self) -> Any:
        app_name = self._user_app_name or f"brisklet {self._owner}"[:63]
        return self._psycopg.connect(self._url, application_name=app_name, **self._connect_args)

    def _ensure_schema(self, conn: Any, cursor: Any) -> None:
        cursor.execute(
            "SELECT to_regclass('brisklet_claims') IS NOT NULL"
            " AND to_regclass('brisklet_leases') IS NOT NULL"
        )
        if not cursor.fetchone()[0]:
            # CREATE ... IF NOT EXISTS still races between sessions (duplicate
            # type names); the advisory lock makes replicas take turns.
            with conn.transaction():
                cursor.execute("SELECT pg_advisory_xact_lock(%s)", (_PG_SCHEMA_LOCK,))
                cursor.execute(_PG_SCHEMA)
        self._schema_ready = True

    def _run(self, work: Any) -> Any:
        """Runs ``work(cursor)`` on this thread's connection within the bound."""
        if self._closed:
            raise _closed_error(self.description, "store")
        link = self._link()
        with link.lock:
            try:
                if link.conn is not None and (
                    link.conn.closed or link.conn.broken or _has_input(link.conn.fileno())
                ):
                    link.drop()
                if link.conn is None:
                    link.conn = self._connect()
                    link.cursor = link.conn.cursor()
                call = _watchdog.arm(link.conn.fileno(), self._call_bound)
                try:
                    if not self._schema_ready:
                        self._ensure_schema(link.conn, link.cursor)
                    return work(link.cursor)
                except self._psycopg.Error as exc:
                    if call.fired:
                        # libpq only saw the socket close; say what happened.
                        raise ClusterStoreError(
                            f"{self.description}: TimeoutError: no reply within "
                            f"{self._call_bound:g} s, connection dropped",
                            store=self.description,
                        ) from exc
                    raise
                finally:
                    if _watchdog.disarm(call):
                        link.drop()
            except self._psycopg.Error as exc:
                link.drop()
                raise _failure(self.description, exc) from exc
            except OSError as exc:
                link.drop()
                raise _failure(self.description, exc) from exc

    # -- the store ---------------------------------------------------------

    def claim(self, key: str, tick: int) -> bool:
        params = {
            "key": _check_key(key),
            "tick": _check_int("tick", tick, 0),
            "owner": self._owner,
            "retention": self._retention,
        }

        def work(cur: Any) -> bool:
            cur.execute(_PG_CLAIM, params)
            return cur.fetchone() is not None

        won = self._run(work)
        self._maybe_sweep()
        return won

    def _maybe_sweep(self) -> None:
        now = time.monotonic()
        with self._sweep_lock:
            if now - self._last_sweep < self._sweep_every:
                return
            self._last_sweep = now
        params = {"retention": self._retention, "grace": self._sweep_grace}

        def work(cur: Any) -> None:
            cur.execute(_PG_SWEEP_CLAIMS, params)
            cur.execute(_PG_SWEEP_LEASES, params)

        try:
            self._run(work)
        except ClusterStoreError as exc:
            # The claim itself went through; the next sweep catches up.
            _log.debug("sweep failed: %s", exc)

    def acquire(self, key: str, limit: int, ttl: float) -> int | None:
        _check_key(key)
        _check_int("limit", limit, 1)
        ttl = _check_seconds("ttl", ttl)

        def work(cur: Any) -> int | None:
            candidates: list[int] = list(range(limit))
            if limit > 1:
                # One read spares a round trip per held slot.
                cur.execute(_PG_LIVE_SLOTS, {"key": key, "limit": limit})
                held = {row[0] for row in cur.fetchall()}
                candidates = [slot for slot in candidates if slot not in held]
            for slot in candidates:
                cur.execute(
                    _PG_ACQUIRE, {"key": key, "slot": slot, "owner": self._owner, "ttl": ttl}
                )
                if cur.fetchone() is not None:
                    return slot
            return None

        return self._run(work)

    def renew(self, key: str, slot: int, ttl: float) -> bool:
        params = {
            "key": _check_key(key),
            "slot": _check_int("slot", slot, 0),
            "owner": self._owner,
            "ttl": _check_seconds("ttl", ttl),
        }

        def work(cur: Any) -> bool:
            cur.execute(_PG_RENEW, params)
            return cur.fetchone() is not None

        return self._run(work)

    def release(self, key: str, slot: int) -> None:
        params = {"key": _check_key(key), "slot": _check_int("slot", slot, 0), "owner": self._owner}
        self._run(lambda cur: cur.execute(_PG_RELEASE, params))

    def close(self) -> None:
        self._closed = True
        for link in list(self._links):
            # Wait for a call in flight on that thread; it ends within its bound.
            if link.lock.acquire(timeout=self._call_bound + self._timeout + 1):
                try:
                    link.drop()
                finally:
                    link.lock.release()


# --------------------------------------------------------------------------
# Redis

# Refuses a tick at or past the retention horizon (its claim may have expired)
# and keeps a claim until the horizon has passed its tick, at least
# `retention` ms: any claim that gets past the check then meets the key.
_REDIS_CLAIM = """
if redis.replicate_commands then redis.replicate_commands() end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local keep = tonumber(ARGV[3])
local horizon = tonumber(ARGV[2]) * 1000 + keep
if horizon <= now then return 0 end
local px = keep
if horizon - now > px then px = horizon - now end
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', px) then return 1 end
return 0
"""

_REDIS_RENEW = """
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
return 0
"""

_REDIS_RELEASE = """
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0
"""


def _import_redis() -> Any:
    try:
        import redis  # type: ignore[import-not-found,unused-ignore]
    except ImportError as exc:
        raise ImportError(
            "the Redis cluster store needs redis-py: pip install brisklet[redis]"
        ) from exc
    return redis


def _redis_description(url: str) -> str:
    try:
        parts = urlsplit(url)
        query = parse_qs(parts.query)
        if parts.scheme == "unix":
            where = parts.path
        else:
            host = parts.hostname or "localhost"
            if ":" in host:
                host = f"[{host}]"
            where = f"{host}:{parts.port or 6379}"
        db = query.get("db", [None])[0]
        if db is None and parts.scheme != "unix":
            db = parts.path.lstrip("/") or None
    except ValueError:
        raise ValueError("invalid Redis URL: cannot read its host, port or path") from None
    return f"Redis at {where}/{db or 0}"


class RedisStore:
    """Cluster store in Redis keys with expiry, through redis-py.

    Claims are ``brisklet:claim:<key>:<tick>`` and leases
    ``brisklet:lease:<key>:<slot>``, each holding the owner id and expiring by
    the server's clock. ``retention`` is how long claims are kept (seconds);
    ``timeout`` bounds connecting and each command (seconds), with no retries.
    """

    def __init__(
        self, url: str, *, retention: float = DEFAULT_RETENTION, timeout: float = DEFAULT_TIMEOUT
    ) -> None:
        self._redis = _import_redis()
        if not isinstance(url, str):
            raise TypeError(f"Redis URL must be a str, not {type(url).__name__}")
        if urlsplit(url).scheme not in ("redis", "rediss", "unix"):
            raise ValueError("Redis URL must start with redis://, rediss:// or unix://")
        self._retention = _check_seconds("retention", retention)
        self._timeout = _check_seconds("timeout", timeout)
        self._retention_ms = max(1, int(self._retention * 1000))
        self._url = url
        self.description = _redis_description(url)
        self._scripts = {
            name: (source, hashlib.sha1(source.encode()).hexdigest())
            for name, source in (
                ("claim", _REDIS_CLAIM),
                ("renew", _REDIS_RENEW),
                ("release", _REDIS_RELEASE),
            )
        }
        self._closed = False
        self._setup()
        _fork_aware.add(self)

    def _setup(self) -> None:
        from redis.backoff import NoBackoff  # type: ignore[import-not-found,unused-ignore]
        from redis.retry import Retry  # type: ignore[import-not-found,unused-ignore]

        self._owner = _new_owner()
        # redis-py retries failed commands by default, which would stretch a
        # call past its bound; every call here gets exactly one attempt.
        self._client = self._redis.Redis.from_url(
            self._url,
            socket_timeout=self._timeout,
            socket_connect_timeout=self._timeout,
            retry=Retry(NoBackoff(), 0),
            retry_on_timeout=False,
            retry_on_error=[],
            health_check_interval=0,
            client_name=f"brisklet:{self._owner}",
        )

    def _after_fork(self) -> None:
        # redis-py leaves the parent's sockets alone in a child; a new client
        # gives the child its own pool.
        self._setup()

    @property
    def owner(self) -> str:
        """This process's identity in the keys; a forked child gets a new one."""
        return self._owner

    @property
    def retention(self) -> float:
        return self._retention

    @property
    def timeout(self) -> float:
        return self._timeout

    def __repr__(self) -> str:
        return f"<RedisStore {self.description}>"

    def _call(self, fn: Any, *args: Any, **kwargs: Any) -> Any:
        if self._closed:
            raise _closed_error(self.description, "store")
        try:
            return fn(*args, **kwargs)
        except (self._redis.RedisError, OSError) as exc:
            raise _failure(self.description, exc) from exc

    def _script(self, name: str, key: str, *args: Any) -> Any:
        source, sha = self._scripts[name]
        client = self._client

        def run() -> Any:
            try:
                return client.evalsha(sha, 1, key, *args)
            except self._redis.exceptions.NoScriptError:
                # A restarted or flushed server forgot it; EVAL caches it again.
                return client.eval(source, 1, key, *args)

        return self._call(run)

    def claim(self, key: str, tick: int) -> bool:
        _check_key(key)
        _check_int("tick", tick, 0)
        won = self._script(
            "claim", f"brisklet:claim:{key}:{tick}", self._owner, tick, self._retention_ms
        )
        return won == 1

    def acquire(self, key: str, limit: int, ttl: float) -> int | None:
        _check_key(key)
        _check_int("limit", limit, 1)
        px = max(1, math.ceil(_check_seconds("ttl", ttl) * 1000))
        keys = [f"brisklet:lease:{key}:{slot}" for slot in range(limit)]
        candidates = list(range(limit))
        if limit > 1:
            # One read spares a round trip per held slot.
            values = self._call(self._client.mget, keys)
            candidates = [slot for slot, value in enumerate(values) if value is None]
        for slot in candidates:
            if self._call(self._client.set, keys[slot], self._owner, nx=True, px=px):
                return slot
        return None

    def renew(self, key: str, slot: int, ttl: float) -> bool:
        _check_key(key)
        _check_int("slot", slot, 0)
        px = max(1, math.ceil(_check_seconds("ttl", ttl) * 1000))
        return self._script("renew", f"brisklet:lease:{key}:{slot}", self._owner, px) == 1

    def release(self, key: str, slot: int) -> None:
        _check_key(key)
        _check_int("slot", slot, 0)
        self._script("release", f"brisklet:lease:{key}:{slot}", self._owner)

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        try:
            self._client.close()
        except Exception:
            pass


# --------------------------------------------------------------------------
# connect()

_STORE_MEMBERS = ("claim", "acquire", "renew", "release", "close")
_POSTGRES_SCHEMES = ("postgresql", "postgres")
_REDIS_SCHEMES = ("redis", "rediss", "unix")


def connect(
    target: Any, *, retention: float | None = None, timeout: float | None = None
) -> ClusterStore:
    """Returns the store for ``target``.

    A URL string gives a ``PostgresStore`` (``postgresql://``, ``postgres://``)
    or a ``RedisStore`` (``redis://``, ``rediss://``, ``unix://``), built with
    ``retention`` and ``timeout`` when given. An object that has the members
    of ``ClusterStore`` is returned as it is. No connection is made here.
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
            return PostgresStore(target, **options)
        if sep and scheme in _REDIS_SCHEMES:
            return RedisStore(target, **options)
        # The URL itself is not repeated: it may hold a password.
        expected = "postgresql://, postgres://, redis://, rediss:// or unix://"
        if not sep:
            raise ValueError(f"cluster store URL has no scheme; expected {expected}")
        raise ValueError(f"unsupported cluster store URL scheme {scheme!r}; expected {expected}")
    if isinstance(target, (bytes, bytearray)):
        raise TypeError("cluster store URL must be a str, not bytes")
    missing = [name for name in _STORE_MEMBERS if not callable(getattr(target, name, None))]
    if not isinstance(getattr(target, "description", None), str):
        missing.insert(0, "description")
    if missing:
        raise TypeError(
            f"cluster store must be a URL or an object with description, claim, acquire, "
            f"renew, release and close; {type(target).__name__} lacks {', '.join(missing)}"
        )
    if retention is not None or timeout is not None:
        raise TypeError("retention and timeout apply to URLs; configure a store object yourself")
    return target


# --------------------------------------------------------------------------
# Coordinator


class Lease:
    """A lease slot this process holds for one run of a job.

    ``lost`` turns True when the coordinator stops renewing it because the
    store said it is no longer ours, or could not renew it before it expired:
    from then on another replica may hold the slot.
    """

    __slots__ = ("key", "slot", "lost", "_coordinator", "_pid", "_expires", "_due", "_released")

    def __init__(self, key: str, slot: int, coordinator: Coordinator) -> None:
        self.key = key
        self.slot = slot
        self.lost = False
        self._coordinator = coordinator
        self._pid = os.getpid()
        self._expires = 0.0
        self._due = 0.0
        self._released = False

    def __repr__(self) -> str:
        state = ", lost" if self.lost else ""
        return f"Lease(key={self.key!r}, slot={self.slot}{state})"


class Coordinator:
    """What the scheduler's workers call to coordinate with other replicas.

    ``store`` is a ``ClusterStore`` or anything ``connect()`` takes; the
    coordinator owns it and closes it on ``close()``. Leases it hands out are
    renewed every ``lease_ttl / 3`` seconds by one daemon thread named
    ``brisklet-cluster``, so a callback that runs longer than ``lease_ttl``
    keeps its slot. Every store failure is raised as ``ClusterStoreError``.

    ``Coordinator(coordinator)`` is that coordinator itself, which is how
    ``Scheduler(cluster=coordinator)`` uses one built with its own
    ``lease_ttl``.
    """

    def __new__(cls, store: Any = None, *args: Any, **kwargs: Any) -> Coordinator:
        # The scheduler wraps whatever it is given in Coordinator(...); a
        # coordinator is not a store (it has no renew), and wrapping it would
        # lose the lease_ttl it was built with.
        if isinstance(store, Coordinator) and not args and not kwargs:
            return store
        return super().__new__(cls)

    def __init__(self, store: Any, *, lease_ttl: float = DEFAULT_LEASE_TTL) -> None:
        if store is self:
            return  # Coordinator(coordinator): already set up
        if isinstance(store, Coordinator):
            raise TypeError(
                "a Coordinator is used as it is; it keeps the lease_ttl it was built with"
            )
        self._lease_ttl = _check_seconds("lease_ttl", lease_ttl)
        self._store = connect(store)
        self._interval = self._lease_ttl / 3
        self._closed = False
        self._setup()
        _fork_aware.add(self)

    def _setup(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        self._leases: dict[Lease, None] = {}
        self._thread: threading.Thread | None = None

    def _after_fork(self) -> None:
        # The parent's leases stay the parent's; the renewer thread did not
        # survive the fork and starts again on the child's first lease.
        self._setup()

    @property
    def store(self) -> ClusterStore:
        return self._store

    @property
    def lease_ttl(self) -> float:
        return self._lease_ttl

    @property
    def leases(self) -> tuple[Lease, ...]:
        """Leases held and being renewed right now."""
        with self._cond:
            return tuple(self._leases)

    @property
    def description(self) -> str:
        description = getattr(self._store, "description", None)
        return description if isinstance(description, str) else type(self._store).__name__

    def __repr__(self) -> str:
        return f"<Coordinator {self.description}>"

    def __enter__(self) -> Coordinator:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def _error(self, exc: Exception) -> ClusterStoreError:
        if isinstance(exc, ClusterStoreError):
            return exc
        return _failure(self.description, exc)

    def _check_open(self) -> None:
        if self._closed:
            raise _closed_error(self.description, "coordinator")

    def claim(self, key: str, tick: int) -> bool:
        """True when this replica is the one to run tick ``tick`` of ``key``."""
        _check_key(key)
        _check_int("tick", tick, 0)
        self._check_open()
        try:
            return bool(self._store.claim(key, tick))
        except ClusterStoreError:
            raise
        except Exception as exc:
            raise self._error(exc) from exc

    def acquire(self, key: str, limit: int) -> Lease | None:
        """Takes one of ``limit`` slots of ``key`` for this run, or None if all are held."""
        _check_key(key)
        _check_int("limit", limit, 1)
        self._check_open()
        started = time.monotonic()
        try:
            slot = self._store.acquire(key, limit, self._lease_ttl)
        except ClusterStoreError:
            raise
        except Exception as exc:
            raise self._error(exc) from exc
        if slot is None:
            return None
        if isinstance(slot, bool) or not isinstance(slot, int) or not 0 <= slot < limit:
            raise ClusterStoreError(
                f"{self.description}: acquire returned {slot!r}, not a slot in 0..{limit - 1}",
                store=self.description,
            )
        lease = Lease(key, slot, self)
        lease._expires = started + self._lease_ttl
        lease._due = time.monotonic() + self._interval
        with self._cond:
            if not self._closed:
                self._leases[lease] = None
                if self._thread is None:
                    self._thread = threading.Thread(
                        target=self._renew_loop, name="brisklet-cluster", daemon=True
                    )
                    self._thread.start()
                self._cond.notify()
                return lease
        # Closed while we were acquiring: give the slot back.
        self._release_quietly(lease)
        raise _closed_error(self.description, "coordinator")

    def release(self, lease: Lease) -> None:
        """Gives the slot back and stops renewing it. Releasing twice is harmless."""
        if not isinstance(lease, Lease):
            raise TypeError(f"expected a Lease, not {type(lease).__name__}")
        if lease._coordinator is not self:
            raise ValueError("that lease was taken through another coordinator")
        with self._cond:
            self._leases.pop(lease, None)
            if lease._released or lease._pid != os.getpid():
                # Released already, or inherited from the parent process,
                # which still holds it.
                return
            lease._released = True
        try:
            self._store.release(lease.key, lease.slot)
        except ClusterStoreError:
            raise
        except Exception as exc:
            raise self._error(exc) from exc

    def close(self) -> None:
        """Stops the renewer, releases held leases (best effort) and closes the store."""
        with self._cond:
            if self._closed:
                return
            self._closed = True
            leases = list(self._leases)
            self._leases.clear()
            thread, self._thread = self._thread, None
            self._cond.notify_all()
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout=min(self._lease_ttl, 5.0))
        for lease in leases:
            self._release_quietly(lease)
        try:
            self._store.close()
        except Exception as exc:
            _log.debug("closing %s failed: %s", self.description, exc)

    def _release_quietly(self, lease: Lease) -> None:
        lease._released = True
        try:
            self._store.release(lease.key, lease.slot)
        except Exception as exc:
            _log.debug("releasing %r on close failed: %s", lease, exc)

    # -- renewal -----------------------------------------------------------

    def _renew_loop(self) -> None:
        cond = self._cond
        while True:
            with cond:
                while True:
                    if self._closed or self._cond is not cond:
                        return
                    now = time.monotonic()
                    due = [lease for lease in self._leases if lease._due <= now]
                    if due:
                        break
                    earliest = min((lease._due for lease in self._leases), default=None)
                    cond.wait(None if earliest is None else earliest - now)
            for lease in due:
                self._renew(lease)

    def _renew(self, lease: Lease) -> None:
        with self._cond:
            if lease not in self._leases:
                return
        started = time.monotonic()
        error: Exception | None = None
        try:
            renewed = bool(self._store.renew(lease.key, lease.slot, self._lease_ttl))
        except Exception as exc:
            renewed, error = False, exc
        now = time.monotonic()
        with self._cond:
            if lease not in self._leases:
                return  # released meanwhile
            if renewed:
                lease._expires = started + self._lease_ttl
                lease._due = now + self._interval
                return
            retry_at = now + self._interval / 2
            if error is not None and retry_at < lease._expires:
                # A failed call says nothing about the lease; it is still ours
                # until it expires, so try again while that can help.
                lease._due = retry_at
                retrying = True
            else:
                del self._leases[lease]
                lease.lost = True
                retrying = False
        if retrying:
            assert error is not None  # only a failed call is retried
            _log.info("renewing %r failed, will retry: %s", lease, self._error(error))
        elif error is None:
            _log.warning("%s: lease %r is no longer ours", self.description, lease)
        else:
            _log.warning("lease %r lost, renewal failed: %s", lease, self._error(error))


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)
