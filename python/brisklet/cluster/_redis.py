"""Redis store: keys with expiry, each call one Lua script, through redis-py."""

from __future__ import annotations

import hashlib
import math
import threading
from collections.abc import Sequence
from typing import Any

from ._store import (
    EngineStore,
    DEFAULT_RETENTION,
    DEFAULT_TIMEOUT,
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

# Key names are built in the scripts from ARGV (one server or primary, not
# Redis Cluster, whose scripts must name every key up front):
#   brisklet:claim:<key>:<tick>  the owner that won the tick
#   brisklet:lease:<key>:<slot>  the owner holding the slot, expiring with it

# Takes the first of a key's `limit` lease slots that no unexpired lease
# holds (an expired lease is gone, so SET NX takes its slot): the slot, or nil.
_TAKE_SLOT = """
local function take(key, limit, owner, ttl)
  for s = 0, limit - 1 do
    if redis.call('SET', 'brisklet:lease:' .. key .. ':' .. s, owner, 'NX', 'PX', ttl) then
      return s
    end
  end
  return nil
end
"""

# ARGV: owner, retention ms, lease ms, then key, tick, limit per item.
# Answers per item: -1 lost or refused, -2 won without a slot, else the slot.
# A tick at or past the retention horizon is refused (its claim may have
# expired), and a claim is kept until the horizon has passed its tick, at
# least `retention` ms: any claim that gets past the check then meets the
# key.
_CLAIM = _TAKE_SLOT + """
if redis.replicate_commands then redis.replicate_commands() end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local owner, keep, ttl = ARGV[1], tonumber(ARGV[2]), ARGV[3]
local out = {}
for i = 4, #ARGV, 3 do
  local key, tick, limit = ARGV[i], ARGV[i + 1], tonumber(ARGV[i + 2])
  local answer = -1
  local horizon = tonumber(tick) * 1000 + keep
  if horizon > now then
    local px = keep
    if horizon - now > px then px = horizon - now end
    if redis.call('SET', 'brisklet:claim:' .. key .. ':' .. tick, owner, 'NX', 'PX', px) then
      answer = take(key, limit, owner, ttl) or -2
    end
  end
  out[#out + 1] = answer
end
return out
"""

# ARGV: owner, lease ms, then key, limit per item. Answers the slot or -1.
_ACQUIRE = _TAKE_SLOT + """
local owner, ttl = ARGV[1], ARGV[2]
local out = {}
for i = 3, #ARGV, 2 do
  out[#out + 1] = take(ARGV[i], tonumber(ARGV[i + 1]), owner, ttl) or -1
end
return out
"""

# ARGV: owner, lease ms, then key, slot per item. Answers 1 renewed, 0 not.
_RENEW = """
local owner, ttl = ARGV[1], ARGV[2]
local out = {}
for i = 3, #ARGV, 2 do
  local name = 'brisklet:lease:' .. ARGV[i] .. ':' .. ARGV[i + 1]
  if redis.call('GET', name) == owner then
    out[#out + 1] = redis.call('PEXPIRE', name, ttl)
  else
    out[#out + 1] = 0
  end
end
return out
"""

# ARGV: owner, then key, slot per item.
_RELEASE = """
local owner = ARGV[1]
for i = 2, #ARGV, 2 do
  local name = 'brisklet:lease:' .. ARGV[i] .. ':' .. ARGV[i + 1]
  if redis.call('GET', name) == owner then redis.call('DEL', name) end
end
return 0
"""

# Pools inherited across fork; their sockets belong to the parent.
_inherited: list[Any] = []

# What the URL's query may not set: the store's own bound and single attempt
# would be lost.
_BOUND_OPTIONS = ("socket_timeout", "socket_connect_timeout", "retry_on_timeout", "retry_on_error",
                  "health_check_interval", "timeout")


def _import_redis() -> Any:
    try:
        import redis  # type: ignore[import-not-found,unused-ignore]
    except ImportError as exc:
        raise ImportError(
            "the Redis cluster store needs redis-py: pip install brisklet[redis]"
        ) from exc
    return redis


def _description(options: dict[str, Any]) -> str:
    if "path" in options:
        where = str(options["path"])
    else:
        host = str(options.get("host") or "localhost")
        if ":" in host:
            host = f"[{host}]"
        where = f"{host}:{options.get('port') or 6379}"
    return f"Redis at {where}/{options.get('db') or 0}"


class RedisStore(EngineStore):
    """Cluster store in Redis keys with expiry, through redis-py.

    ``url`` is ``redis://[[user]:password@]host[:port][/db]``, ``rediss://``
    (TLS) or ``unix://[[user]:password@]/path/to/socket[?db=N]``. A password
    that holds characters a URL would need escaped is taken as written. The
    query passes options to redis-py's connection, e.g.
    ``?ssl_ca_certs=/path/ca.pem`` (or ``ssl_cert_reqs=none``) for TLS; it may
    not change the timeouts or retries.

    Claims are ``brisklet:claim:<key>:<tick>`` and leases
    ``brisklet:lease:<key>:<slot>``, each holding the owner id and expiring by
    the server's clock. Every call is one Lua script (EVALSHA; EVAL when the
    server has forgotten it), so a single server or primary: not Redis
    Cluster. ``retention`` is how long claims are kept (seconds); ``timeout``
    bounds connecting and each command (seconds), with no retries.
    """

    def __init__(
        self, url: str, *, retention: float = DEFAULT_RETENTION, timeout: float = DEFAULT_TIMEOUT
    ) -> None:
        self._redis = _import_redis()
        from redis.connection import parse_url  # type: ignore[import-not-found,unused-ignore]

        if not isinstance(url, str):
            raise TypeError(f"Redis URL must be a str, not {type(url).__name__}")
        if url.partition("://")[0].lower() not in ("redis", "rediss", "unix") or "://" not in url:
            raise ValueError("Redis URL must start with redis://, rediss:// or unix://")
        self._retention = check_seconds("retention", retention)
        self._timeout = check_seconds("timeout", timeout)
        self._retention_ms = max(1, int(self._retention * 1000))
        try:
            options: dict[str, Any] = parse_url(normalize_url(url))  # type: ignore[no-untyped-call,unused-ignore]
        except ValueError:
            # redis-py's messages quote what they could not read, which may
            # be part of the password.
            raise ValueError(
                "invalid Redis URL (not repeated here: it may hold a password); expected "
                "redis://[[user]:password@]host[:port][/db], rediss://... or unix:///path"
            ) from None
        bound = sorted(name for name in _BOUND_OPTIONS if name in options)
        if bound:
            raise ValueError(
                f"Redis URL may not set {', '.join(bound)}: the store bounds each call by "
                "its timeout, with one attempt"
            )
        self._options = options
        self._secrets = url_password(url)
        if options.get("password"):
            self._secrets.append(str(options["password"]))
        self._shown = mask_url(url)
        self.description = _description(options)
        self._scripts = {
            name: (source, hashlib.sha1(source.encode()).hexdigest())
            for name, source in (
                ("claim", _CLAIM),
                ("acquire", _ACQUIRE),
                ("renew", _RENEW),
                ("release", _RELEASE),
            )
        }
        self._closed = False
        self._lock = threading.Lock()
        self._setup()
        try:
            # Options the connection does not know fail here, not at the
            # first call.
            self._pool.connection_class(**self._pool.connection_kwargs)
        except TypeError as exc:
            raise ValueError(f"Redis URL has an option redis-py does not take: {exc}") from None
        forget_after_fork(self)

    def _setup(self) -> None:
        from redis.backoff import NoBackoff  # type: ignore[import-not-found,unused-ignore]
        from redis.retry import Retry  # type: ignore[import-not-found,unused-ignore]

        self._owner = new_owner()
        self._loaded: set[str] = set()
        # redis-py retries failed commands by default, which would stretch a
        # call past its bound; every call here gets exactly one attempt.
        self._pool = self._redis.ConnectionPool(
            **self._options,
            socket_timeout=self._timeout,
            socket_connect_timeout=self._timeout,
            retry=Retry(NoBackoff(), 0),
            health_check_interval=0,
            client_name=f"brisklet:{self._owner}",
        )
        self._client = self._redis.Redis(connection_pool=self._pool)

    def _after_fork(self) -> None:
        # A new pool gives the child its own connections. The parent's pool
        # stays referenced, so that nothing finalizes its sockets in the child.
        _inherited.append(self._pool)
        self._setup()


    def _script(self, name: str, args: list[Any]) -> Any:
        if self._closed:
            raise closed_error(self.description)
        source, sha = self._scripts[name]
        with self._lock:
            if self._closed:
                raise closed_error(self.description)
            client = self._client
            try:
                if name not in self._loaded:
                    # EVAL runs it and caches it in one round trip.
                    answer = client.eval(source, 0, *args)
                    self._loaded.add(name)
                    return answer
                try:
                    return client.evalsha(sha, 0, *args)
                except self._redis.exceptions.NoScriptError:
                    # A restarted or flushed server forgot it; EVAL caches it again.
                    return client.eval(source, 0, *args)
            except (self._redis.RedisError, OSError) as exc:
                raise store_error(self.description, exc, secrets_=self._secrets) from exc

    def _ms(self, ttl: Any) -> int:
        return max(1, math.ceil(check_seconds("ttl", ttl) * 1000))

    def claim_many(
        self, ticks: Sequence[tuple[str, int, int]], ttl: float
    ) -> list[tuple[bool, int | None]]:
        ticks = check_ticks(ticks)
        px = self._ms(ttl)
        if not ticks:
            return []
        args: list[Any] = [self._owner, self._retention_ms, px]
        for item in ticks:
            args.extend(item)
        answer = self._script("claim", args)
        return [(False, None) if n == -1 else (True, None if n == -2 else n) for n in answer]

    def acquire_many(self, wants: Sequence[tuple[str, int]], ttl: float) -> list[int | None]:
        wants = check_wants(wants)
        px = self._ms(ttl)
        if not wants:
            return []
        args: list[Any] = [self._owner, px]
        for item in wants:
            args.extend(item)
        return [None if n < 0 else n for n in self._script("acquire", args)]

    def renew_many(self, leases: Sequence[tuple[str, int]], ttl: float) -> list[bool]:
        leases = check_leases(leases)
        px = self._ms(ttl)
        if not leases:
            return []
        args: list[Any] = [self._owner, px]
        for item in leases:
            args.extend(item)
        return [n == 1 for n in self._script("renew", args)]

    def release_many(self, leases: Sequence[tuple[str, int]]) -> None:
        leases = check_leases(leases)
        if not leases:
            return
        args: list[Any] = [self._owner]
        for item in leases:
            args.extend(item)
        self._script("release", args)

    def close(self) -> None:
        """Disconnects every connection of the store; it starts no thread."""
        self._closed = True
        with self._lock:
            try:
                self._pool.disconnect()
            except Exception:
                pass
