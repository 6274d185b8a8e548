"""Cluster mode: run each tick of each job once across several replicas.

Several processes (replicas) may run the same schedule. Ahead of the ticks'
due time the scheduler claims them in a shared store, a whole pass at once;
one replica wins each tick and runs it, the others skip it. A winning claim
also takes one of the job's ``max_instances`` running leases, renewed while
the run lasts. docs/cluster.md says how to use it.

``connect(target)`` takes a URL (``postgresql://``, ``postgres://``,
``redis://``, ``rediss://``, or ``unix://`` for a Redis socket) and imports the
engine's client library only then: psycopg 3 (``pip install brisklet[postgres]``)
or redis-py (``pip install brisklet[redis]``). Any other object with the
members of ``ClusterStore`` (one round trip per batch) or of
``SingleClusterStore`` (one item per call) is a store too; the protocol's
rules are in ``brisklet.cluster._store``'s documentation.
"""

from ._coordinator import DEFAULT_LEASE_TTL, Coordinator, coordinator
from ._postgres import PostgresStore
from ._redis import RedisStore
from ._store import (
    DEFAULT_RETENTION,
    DEFAULT_TIMEOUT,
    ClusterStore,
    ClusterStoreError,
    OneAtATime,
    SingleClusterStore,
    connect,
)

__all__ = [
    "DEFAULT_LEASE_TTL",
    "DEFAULT_RETENTION",
    "DEFAULT_TIMEOUT",
    "ClusterStore",
    "ClusterStoreError",
    "Coordinator",
    "OneAtATime",
    "PostgresStore",
    "RedisStore",
    "SingleClusterStore",
    "connect",
    "coordinator",
]
