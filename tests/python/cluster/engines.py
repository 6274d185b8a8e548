"""Reading the engines directly, so tests do not take the stores' word.

The queries name the tables and keys that brisklet.cluster writes; nothing
here goes through the stores.
"""

from __future__ import annotations


class PostgresInspector:
    def __init__(self, url: str) -> None:
        import psycopg

        self.url = url
        self.conn = self._connect()

    def _connect(self):
        import psycopg

        return psycopg.connect(self.url, autocommit=True, application_name="brisklet-tests")

    def rows(self, sql, params=()):
        try:
            return self.conn.execute(sql, params).fetchall()
        except Exception:
            # The server may have been restarted under us since the last look.
            self.conn.close()
            self.conn = self._connect()
            return self.conn.execute(sql, params).fetchall()

    def claims(self, key: str) -> dict[int, str]:
        return dict(self.rows("SELECT tick, owner FROM brisklet_claims WHERE job_key = %s", (key,)))

    def stored_claims(self, claims) -> int:
        """How many of the (key, tick) claims are still in the table."""
        keys, ticks = zip(*claims)
        return self.rows(
            "SELECT count(*) FROM brisklet_claims JOIN unnest(%s::text[], %s::bigint[]) AS c(k, t)"
            " ON job_key = k AND tick = t",
            (list(keys), list(ticks)),
        )[0][0]

    def lease_owner(self, key: str, slot: int) -> str | None:
        """Owner of a live lease on the slot."""
        rows = self.rows(
            "SELECT owner FROM brisklet_leases WHERE job_key = %s AND slot = %s AND expires_at > now()",
            (key, slot),
        )
        return rows[0][0] if rows else None

    def hand_lease_to(self, key: str, slot: int, owner: str) -> None:
        """Gives the slot to another owner for 30 s, as a takeover after expiry would."""
        self.rows(
            "UPDATE brisklet_leases SET owner = %s, expires_at = now() + interval '30 seconds'"
            " WHERE job_key = %s AND slot = %s RETURNING 1",
            (owner, key, slot),
        )

    def connections_of(self, owner: str) -> list[int]:
        """Backend pids of the store connections opened by ``owner``."""
        name = f"brisklet {owner}"[:63]
        return sorted(r[0] for r in self.rows("SELECT pid FROM pg_stat_activity WHERE application_name = %s", (name,)))

    def close(self) -> None:
        self.conn.close()


class RedisInspector:
    def __init__(self, url: str) -> None:
        import redis

        self.client = redis.Redis.from_url(url, decode_responses=True)

    def claims(self, key: str) -> dict[int, str]:
        prefix = f"brisklet:claim:{key}:"
        found = {}
        for name in self.client.scan_iter(match=prefix + "*", count=1000):
            found[int(name[len(prefix):])] = self.client.get(name)
        return found

    def stored_claims(self, claims) -> int:
        """How many of the (key, tick) claims the server still keeps, expired or not."""
        # MEMORY USAGE finds a key that has expired but is still in memory,
        # and unlike a read it does not remove it.
        return sum(self.client.memory_usage(f"brisklet:claim:{k}:{t}") is not None for k, t in claims)

    def lease_owner(self, key: str, slot: int) -> str | None:
        return self.client.get(f"brisklet:lease:{key}:{slot}")

    def hand_lease_to(self, key: str, slot: int, owner: str) -> None:
        self.client.set(f"brisklet:lease:{key}:{slot}", owner, xx=True, px=30_000)

    def connections_of(self, owner: str) -> list[int]:
        name = f"brisklet:{owner}"
        return sorted(int(c["id"]) for c in self.client.client_list() if c.get("name") == name)

    def close(self) -> None:
        self.client.close()


def inspector_for(server):
    """The inspector of ``server``'s engine, connected to it (behind PgBouncer: to its PostgreSQL)."""
    if server.name == "pgbouncer":
        server = server.postgres
    return (PostgresInspector if server.name == "postgres" else RedisInspector)(server.url)


def store_description(server) -> str:
    """What the stores call that server in their errors, from how it was started."""
    if server.name == "postgres":
        return f"PostgreSQL at 127.0.0.1:{server.port}/{server.dbname}"
    return f"Redis at 127.0.0.1:{server.port}/0"


def owner_pid(owner: str) -> int:
    """The process id in an owner identity ("<host>:<pid>:<random>")."""
    return int(owner.rsplit(":", 2)[1])
