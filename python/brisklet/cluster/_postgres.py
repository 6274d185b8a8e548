"""PostgreSQL store: two tables and one function, each call one statement, through psycopg 3."""

from __future__ import annotations

import logging
import math
import os
import select
import socket
import threading
import time
from collections.abc import Sequence
from typing import Any

from ._store import (
    EngineStore,
    DEFAULT_RETENTION,
    DEFAULT_TIMEOUT,
    ClusterStoreError,
    check_leases,
    check_seconds,
    check_ticks,
    check_wants,
    closed_error,
    forget_after_fork,
    mask_url,
    new_owner,
    normalize_url,
    store_error,
    url_password,
)

_log = logging.getLogger("brisklet.cluster")


# --------------------------------------------------------------------------
# The watchdog


class _Watchdog:
    """Cuts the socket under a call that outlives its deadline.

    statement_timeout only works while the server process runs. A frozen
    server (stopped process, stalled disk, paused VM) keeps the TCP connection
    acknowledged, so libpq would wait for the reply forever. Shutting the
    socket down makes libpq see end-of-file at once.

    Each store has one, with at most one call armed at a time (the store's
    lock serialises its calls). Its thread starts with the first call and
    ``stop()`` ends and joins it.
    """

    def __init__(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        self._fd = -1
        self._deadline = math.inf
        self._fired = False
        self._stopping = False
        self._thread: threading.Thread | None = None

    def arm(self, fd: int, seconds: float) -> None:
        with self._cond:
            self._fd, self._deadline, self._fired = fd, time.monotonic() + seconds, False
            if self._thread is None:
                self._stopping = False
                self._thread = threading.Thread(
                    target=self._run, name="brisklet-cluster-watchdog", daemon=True
                )
                self._thread.start()
            else:
                self._cond.notify()

    def disarm(self) -> bool:
        """Forgets the call; True when its socket was cut."""
        with self._cond:
            self._fd, self._deadline = -1, math.inf
            return self._fired

    def stop(self) -> None:
        with self._cond:
            thread, self._thread = self._thread, None
            self._stopping = True
            self._cond.notify()
        if thread is not None and thread is not threading.current_thread():
            thread.join()

    def _run(self) -> None:
        cond = self._cond
        with cond:
            while not self._stopping:
                now = time.monotonic()
                if self._fd >= 0 and self._deadline <= now:
                    _cut(self._fd)
                    self._fired = True
                    self._fd, self._deadline = -1, math.inf
                wait = self._deadline - now
                cond.wait(None if math.isinf(wait) else max(0.0, wait))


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


def _has_input(fd: int) -> bool:
    # An idle autocommit connection never has anything to read: readable
    # means the server closed it (restart, admin kill) or sent a fatal notice.
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return bool(poller.poll(0))


# Connections inherited across fork: the child keeps them referenced so that
# nothing finalizes them in the child; their sockets belong to the parent.
_inherited: list[Any] = []

# --------------------------------------------------------------------------
# SQL

_SCHEMA_LOCK = 0x6272_6B6C  # advisory lock id: schema creation by concurrent replicas

# brisklet_take_slots gives each (key, limit) of its arrays a free slot, or
# NULL. Each slot is tried with its own statement, so a slot that another
# replica takes meanwhile sends us on to the next one rather than failing
# the whole item; a key named twice gets two slots, its second item going on
# from the slot after the first's. An expired lease is taken over; under
# concurrent takeovers the row lock makes the loser re-check the winner's
# expiry, so only one gets the slot. A tried slot stays locked until the
# end of the transaction, taken or not: slots are tried in (key, slot)
# order, whatever the batch's order, and never again, so that two replicas'
# calls never wait on each other in a cycle (a deadlock, which PostgreSQL
# breaks by failing one of them).
_SCHEMA = """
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
);
CREATE OR REPLACE FUNCTION brisklet_take_slots(
    keys text[], limits int[], who text, ttl float8
) RETURNS int[] LANGUAGE plpgsql VOLATILE AS $fn$
DECLARE
    got int[] := array_fill(NULL::int, ARRAY[coalesce(array_length(keys, 1), 0)]);
    i int;
    taken int;
    prev text;
    first_slot int := 0;
    expires timestamptz := now() + make_interval(secs => ttl);
BEGIN
    FOR i IN SELECT u.ord::int FROM unnest(keys) WITH ORDINALITY AS u(k, ord) ORDER BY u.k, u.ord LOOP
        IF keys[i] IS DISTINCT FROM prev THEN
            prev := keys[i];
            first_slot := 0;
        END IF;
        taken := NULL;
        FOR s IN first_slot .. limits[i] - 1 LOOP
            first_slot := s + 1;
            INSERT INTO brisklet_leases AS l (job_key, slot, owner, expires_at)
            VALUES (keys[i], s, who, expires)
            ON CONFLICT (job_key, slot) DO UPDATE
                SET owner = EXCLUDED.owner, expires_at = EXCLUDED.expires_at
                WHERE l.expires_at <= now()
            RETURNING l.slot INTO taken;
            EXIT WHEN taken IS NOT NULL;
        END LOOP;
        got[i] := taken;
    END LOOP;
    RETURN got;
END
$fn$
"""

_SCHEMA_READY = (
    "SELECT to_regclass('brisklet_claims') IS NOT NULL"
    " AND to_regclass('brisklet_leases') IS NOT NULL"
    " AND to_regprocedure('brisklet_take_slots(text[],int[],text,float8)') IS NOT NULL"
)

# A tick at or past the retention horizon is refused: its claim may have been
# swept already, and a second winner would run it twice. Rows go in in key
# order: a claim waits for a concurrent insert of the same row, and two
# batches in opposite orders would wait on each other. The same (key, tick)
# twice in a batch is inserted once, for its first occurrence; the won items
# then take their slots in batch order.
_CLAIM = """
WITH item AS (
    SELECT * FROM unnest(%(keys)s::text[], %(ticks)s::bigint[], %(limits)s::int[])
        WITH ORDINALITY AS i(job_key, tick, lim, idx)
), first AS (
    SELECT DISTINCT ON (job_key, tick) * FROM item ORDER BY job_key, tick, idx
), claimed AS (
    INSERT INTO brisklet_claims (job_key, tick, owner, claimed_at)
    SELECT job_key, tick, %(owner)s::text, now() FROM first
    WHERE tick > extract(epoch FROM now())::float8 - %(retention)s::float8
    ORDER BY job_key, tick
    ON CONFLICT (job_key, tick) DO NOTHING
    RETURNING job_key, tick
), won AS (
    SELECT array_agg(f.idx ORDER BY f.idx) AS idx,
           array_agg(f.job_key ORDER BY f.idx) AS keys,
           array_agg(f.lim ORDER BY f.idx) AS limits
    FROM first f JOIN claimed c USING (job_key, tick)
)
SELECT w.idx, w.slot
FROM won, unnest(won.idx, brisklet_take_slots(won.keys, won.limits, %(owner)s::text, %(ttl)s::float8))
    AS w(idx, slot)
"""

_ACQUIRE = """
SELECT brisklet_take_slots(%(keys)s::text[], %(limits)s::int[], %(owner)s::text, %(ttl)s::float8)
"""

_RENEW = """
WITH item AS (
    SELECT * FROM unnest(%(keys)s::text[], %(slots)s::int[]) WITH ORDINALITY AS i(job_key, slot, idx)
), renewed AS (
    UPDATE brisklet_leases l SET expires_at = now() + make_interval(secs => %(ttl)s::float8)
    FROM (SELECT DISTINCT job_key, slot FROM item) i
    WHERE l.job_key = i.job_key AND l.slot = i.slot AND l.owner = %(owner)s::text
      AND l.expires_at > now()
    RETURNING l.job_key, l.slot
)
SELECT item.idx FROM item JOIN renewed USING (job_key, slot)
"""

_RELEASE = """
DELETE FROM brisklet_leases l
USING unnest(%(keys)s::text[], %(slots)s::int[]) AS i(job_key, slot)
WHERE l.job_key = i.job_key AND l.slot = i.slot AND l.owner = %(owner)s::text
"""

# Claims go only once both their claim time and their tick are past the
# retention period plus a grace that outlasts any claim statement still in
# flight (bounded by statement_timeout), so a claim that passed the horizon
# test above always finds the row it conflicts with.
_SWEEP = """
DELETE FROM brisklet_claims
WHERE claimed_at < now() - make_interval(secs => %(retention)s::float8)
  AND tick < extract(epoch FROM now())::float8 - %(retention)s::float8 - %(grace)s::float8;
DELETE FROM brisklet_leases
WHERE expires_at < now() - make_interval(secs => %(retention)s::float8)
"""


def _import_psycopg() -> Any:
    try:
        import psycopg  # type: ignore[import-not-found,unused-ignore]
    except ImportError as exc:
        raise ImportError(
            "the PostgreSQL cluster store needs psycopg 3: pip install brisklet[postgres]"
        ) from exc
    return psycopg


def _description(params: dict[str, Any]) -> str:
    host = str(params.get("host") or os.environ.get("PGHOST") or "localhost")
    port = str(params.get("port") or os.environ.get("PGPORT") or "5432")
    dbname = str(
        params.get("dbname") or os.environ.get("PGDATABASE") or params.get("user") or ""
    )
    if ":" in host and not host.startswith("/") and "," not in host:
        host = f"[{host}]"
    return f"PostgreSQL at {host}:{port}/{dbname}"


def _mask_conninfo(params: dict[str, Any]) -> str:
    return " ".join(
        f"{name}=***" if name == "password" else f"{name}={value!r}"
        for name, value in params.items()
    )


class PostgresStore(EngineStore):
    """Cluster store in PostgreSQL tables, through psycopg 3.

    ``url`` is a libpq URL (``postgresql://`` or ``postgres://``) or a
    keyword/value connection string (``host=db dbname=app password=...``).
    A password that holds characters a URL would need escaped (``/``,
    ``@``, ``%``, ``?``) is taken as written. Tables ``brisklet_claims`` and
    ``brisklet_leases`` and the function ``brisklet_take_slots`` are created
    on first use when missing, under an advisory transaction lock.

    Every call is one statement on one autocommit connection (made on first
    use, and again after a failure), so the store works behind PgBouncer in
    transaction mode: no session state, no server-side prepared statement, no
    startup options. Each statement is sent with ``SET LOCAL`` of
    ``statement_timeout`` and ``lock_timeout`` in the same message, which the
    server runs as one transaction; a watchdog thread cuts the socket of a
    call that has no reply within ``timeout`` + 0.5 s (a frozen server).
    ``retention`` is how long claims are kept (seconds); ``timeout`` bounds
    connecting and each call (seconds; libpq connects in no less than 2 s).
    Old claims are swept by a separate statement at most every
    min(60 s, retention / 4), after a claim.
    """

    def __init__(
        self, url: str, *, retention: float = DEFAULT_RETENTION, timeout: float = DEFAULT_TIMEOUT
    ) -> None:
        psycopg = _import_psycopg()
        from psycopg.conninfo import conninfo_to_dict  # type: ignore[import-not-found,unused-ignore]

        if not isinstance(url, str):
            raise TypeError(f"PostgreSQL URL must be a str, not {type(url).__name__}")
        self._retention = check_seconds("retention", retention)
        self._timeout = check_seconds("timeout", timeout)
        is_url = "://" in url
        conninfo = normalize_url(url) if is_url else url
        try:
            params = conninfo_to_dict(conninfo)
        except Exception:
            # libpq's message quotes the part it could not read, which may be
            # the password: say what is wrong, never what was written.
            raise ValueError(
                "invalid PostgreSQL URL or connection string (not repeated here: it may hold "
                "a password); expected postgresql://user:password@host:port/dbname or "
                "host=... dbname=... key/value pairs"
            ) from None
        self._psycopg = psycopg
        self._conninfo = conninfo
        self._secrets = url_password(url) if is_url else []
        if params.get("password"):
            self._secrets.append(str(params["password"]))
        self._shown = mask_url(url) if is_url else _mask_conninfo(params)
        self.description = _description(params)
        self._user_app_name = params.get("application_name")
        ms = max(1, int(self._timeout * 1000))
        self._prefix = f"SET LOCAL statement_timeout = {ms}; SET LOCAL lock_timeout = {ms};"
        self._connect_args: dict[str, Any] = dict(
            autocommit=True,
            prepare_threshold=None,
            cursor_factory=psycopg.ClientCursor,
            connect_timeout=max(2, math.ceil(self._timeout)),
            # A server whose host vanished stops acknowledging; these make the
            # kernel give up on the socket within the bound.
            keepalives=1,
            keepalives_idle=max(1, int(self._timeout)),
            keepalives_interval=1,
            keepalives_count=3,
            tcp_user_timeout=ms,
        )
        # statement_timeout answers first when the server is alive; the
        # watchdog is for when it is not.
        self._call_bound = self._timeout + 0.5
        self._sweep_every = min(60.0, max(0.1, self._retention / 4))
        self._sweep_grace = self._timeout + 1.0
        self._schema_ready = False
        self._closed = False
        self._setup()
        forget_after_fork(self)

    def _setup(self) -> None:
        self._owner = new_owner()
        self._lock = threading.Lock()
        self._conn: Any = None
        self._watchdog = _Watchdog()
        self._last_sweep = -math.inf

    def _after_fork(self) -> None:
        # The parent's connection and watchdog stay the parent's; the
        # watchdog's thread did not survive the fork anyway.
        if self._conn is not None:
            _inherited.append(self._conn)
        self._setup()


    # -- running a statement -----------------------------------------------

    def _drop(self) -> None:
        conn, self._conn = self._conn, None
        if conn is not None:
            try:
                conn.close()
            except Exception:
                pass

    def _connect(self) -> Any:
        app_name = self._user_app_name or f"brisklet {self._owner}"[:63]
        return self._psycopg.connect(self._conninfo, application_name=app_name, **self._connect_args)

    def _ensure_schema(self, cur: Any) -> None:
        cur.execute(_SCHEMA_READY)
        if not cur.fetchone()[0]:
            # CREATE ... IF NOT EXISTS still races between sessions (duplicate
            # type names); the advisory lock makes replicas take turns. One
            # message, so one transaction, also behind PgBouncer.
            cur.execute(
                f"{self._prefix} SELECT pg_advisory_xact_lock({_SCHEMA_LOCK}); {_SCHEMA}"
            )
        self._schema_ready = True

    def _execute(self, sql: str, params: dict[str, Any]) -> list[Any]:
        """Runs ``sql`` in one round trip and returns its rows (of its last statement)."""
        if self._closed:
            raise closed_error(self.description)
        with self._lock:
            if self._closed:
                raise closed_error(self.description)
            try:
                conn = self._conn
                if conn is not None and (conn.closed or conn.broken or _has_input(conn.fileno())):
                    self._drop()
                if self._conn is None:
                    self._conn = self._connect()
                conn = self._conn
                self._watchdog.arm(conn.fileno(), self._call_bound)
                try:
                    cur = conn.cursor()
                    if not self._schema_ready:
                        self._ensure_schema(cur)
                    cur.execute(f"{self._prefix} {sql}", params)
                    while cur.nextset():
                        pass
                    return cur.fetchall() if cur.description is not None else []
                except self._psycopg.Error as exc:
                    if self._watchdog.disarm():
                        # libpq only saw the socket close; say what happened.
                        raise ClusterStoreError(
                            f"{self.description}: TimeoutError: no reply within "
                            f"{self._call_bound:g} s, connection dropped",
                            store=self.description,
                        ) from exc
                    raise
                finally:
                    if self._watchdog.disarm():
                        self._drop()
            except (self._psycopg.Error, OSError) as exc:
                self._drop()
                raise store_error(self.description, exc, secrets_=self._secrets) from exc

    # -- the store ---------------------------------------------------------

    def claim_many(
        self, ticks: Sequence[tuple[str, int, int]], ttl: float
    ) -> list[tuple[bool, int | None]]:
        ticks = check_ticks(ticks)
        ttl = check_seconds("ttl", ttl)
        if not ticks:
            return []
        keys, ticks_, limits = (list(column) for column in zip(*ticks))
        rows = self._execute(
            _CLAIM,
            {
                "keys": keys,
                "ticks": ticks_,
                "limits": limits,
                "owner": self._owner,
                "retention": self._retention,
                "ttl": ttl,
            },
        )
        answer: list[tuple[bool, int | None]] = [(False, None)] * len(ticks)
        for idx, slot in rows:
            answer[idx - 1] = (True, slot)
        self._maybe_sweep()
        return answer

    def _maybe_sweep(self) -> None:
        now = time.monotonic()
        if now - self._last_sweep < self._sweep_every:
            return
        self._last_sweep = now
        try:
            self._execute(_SWEEP, {"retention": self._retention, "grace": self._sweep_grace})
        except ClusterStoreError as exc:
            # The claims themselves went through; the next sweep catches up.
            _log.debug("sweep failed: %s", exc)

    def acquire_many(self, wants: Sequence[tuple[str, int]], ttl: float) -> list[int | None]:
        wants = check_wants(wants)
        ttl = check_seconds("ttl", ttl)
        if not wants:
            return []
        keys, limits = (list(column) for column in zip(*wants))
        rows = self._execute(
            _ACQUIRE, {"keys": keys, "limits": limits, "owner": self._owner, "ttl": ttl}
        )
        return list(rows[0][0])

    def renew_many(self, leases: Sequence[tuple[str, int]], ttl: float) -> list[bool]:
        leases = check_leases(leases)
        ttl = check_seconds("ttl", ttl)
        if not leases:
            return []
        keys, slots = (list(column) for column in zip(*leases))
        rows = self._execute(
            _RENEW, {"keys": keys, "slots": slots, "owner": self._owner, "ttl": ttl}
        )
        renewed = {idx for (idx,) in rows}
        return [index + 1 in renewed for index in range(len(leases))]

    def release_many(self, leases: Sequence[tuple[str, int]]) -> None:
        leases = check_leases(leases)
        if not leases:
            return
        keys, slots = (list(column) for column in zip(*leases))
        self._execute(_RELEASE, {"keys": keys, "slots": slots, "owner": self._owner})

    def close(self) -> None:
        """Closes the connection and stops the watchdog's thread.

        A call in flight on another thread is waited for; it ends within its
        bound.
        """
        self._closed = True
        if self._lock.acquire(timeout=self._call_bound + self._timeout + 3):
            try:
                self._drop()
            finally:
                self._lock.release()
        self._watchdog.stop()

