"""Cluster-mode tests against real PostgreSQL and Redis servers.

The servers start once per session on loopback, in temporary directories
(PostgreSQL as an unprivileged user when we are root) and stop at the end,
also when tests fail. Tests that need an engine skip, with the reason, when
its client library (psycopg 3, redis-py) or its server binaries are missing.

These tests do not need the native module. To run them on their own, without
the parent directory's fixtures::

    pytest --confcutdir=tests/python/cluster tests/python/cluster

Every test here carries the ``cluster`` marker: ``-m "not cluster"`` leaves
them out.
"""

from __future__ import annotations

import importlib
import os
import sys
import types
import uuid
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[2] / "python" / "brisklet" / "cluster"
sys.path.insert(0, str(HERE))

from engines import inspector_for  # noqa: E402
from servers import (  # noqa: E402
    PgBouncerServer,
    PostgresServer,
    RedisServer,
    load_source,
    pgbouncer_binary,
    postgres_bindir,
    redis_server_binary,
)


def _load_cluster() -> types.ModuleType:
    """brisklet.cluster from the installed package, else from the source tree.

    The module goes into sys.modules only: `from brisklet import cluster`
    finds it there, and the package's own namespace, which other tests
    inspect, stays as the native module made it.
    """
    try:
        import brisklet
    except ImportError:
        # No native module here: a bare package stands in for it.
        brisklet = types.ModuleType("brisklet")
        brisklet.__path__ = [str(SOURCE.parent)]
        sys.modules["brisklet"] = brisklet
    had_cluster = hasattr(brisklet, "cluster")
    try:
        module = importlib.import_module("brisklet.cluster")
    except ModuleNotFoundError:
        module = load_source("brisklet.cluster", SOURCE)
    if not had_cluster and hasattr(brisklet, "cluster"):
        del brisklet.cluster
    return module


cluster = _load_cluster()
# The package directory, for replica processes to load it from.


def _missing(module: str, extra: str) -> str | None:
    try:
        importlib.import_module(module)
    except ImportError:
        return f"{module} is not installed (pip install brisklet[{extra}])"
    return None


PG_BINDIR = postgres_bindir()
# Why an engine's tests cannot run here, or None.
NO_CLIENT = {"postgres": _missing("psycopg", "postgres"), "redis": _missing("redis", "redis")}
MISSING = {
    "postgres": NO_CLIENT["postgres"]
    or (None if PG_BINDIR else "PostgreSQL server binaries not found (set BRISKLET_PG_BINDIR)"),
    "redis": NO_CLIENT["redis"]
    or (None if redis_server_binary() else "redis-server not found (set BRISKLET_REDIS_SERVER)"),
}


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "cluster: cluster-mode tests that start PostgreSQL and Redis servers"
    )


def pytest_collection_modifyitems(config, items):
    for item in items:
        if HERE in Path(str(item.path)).resolve().parents:
            item.add_marker(pytest.mark.cluster)


# --------------------------------------------------------------------------
# Fixtures


def _server(kind: str, factory):
    reason = MISSING[kind]
    if reason:
        pytest.skip(reason)
    server = factory()
    try:
        server.start()
        yield server
    finally:
        server.close()


@pytest.fixture(scope="session")
def postgres_server():
    yield from _server("postgres", lambda: PostgresServer(PG_BINDIR))


@pytest.fixture(scope="session")
def redis_server():
    yield from _server("redis", lambda: RedisServer(redis_server_binary()))


# A password with every character a URL would need escaped.
REDIS_PASSWORD = "p/w@x%zz:y?"


@pytest.fixture(scope="session")
def pgbouncer_server(postgres_server):
    """PgBouncer in transaction mode in front of the test PostgreSQL."""
    binary = pgbouncer_binary()
    if not binary:
        pytest.skip("pgbouncer not found (apt-get install pgbouncer, or set BRISKLET_PGBOUNCER)")
    server = PgBouncerServer(binary, postgres_server)
    try:
        server.start()
        yield server
    finally:
        server.close()


@pytest.fixture(scope="session")
def redis_tls_server():
    """Redis with requirepass, serving TLS only."""
    yield from _server(
        "redis",
        lambda: RedisServer(redis_server_binary(), password=REDIS_PASSWORD, tls=True),
    )


@pytest.fixture(params=["postgres", "pgbouncer", "redis", "redis_tls"])
def store_server(request):
    """Each way the stores reach an engine in turn: PostgreSQL directly and
    through PgBouncer, Redis plain and with a password over TLS."""
    return request.getfixturevalue(f"{request.param}_server")


def _inspecting(server):
    spy = inspector_for(server)
    yield spy
    spy.close()


def _making_stores(server):
    """Builds stores for ``server``'s engine; closes them afterwards."""
    made = []

    def make(**options):
        store = cluster.connect(server.url, **options)
        made.append(store)
        return store

    yield make
    for store in made:
        store.close()


@pytest.fixture
def store_inspector(store_server):
    yield from _inspecting(store_server)


@pytest.fixture
def stores(store_server):
    yield from _making_stores(store_server)


@pytest.fixture(params=["postgres", "redis"])
def server(request):
    """Each engine's server in turn; it may be stopped or frozen by the test."""
    return request.getfixturevalue(f"{request.param}_server")


@pytest.fixture
def inspector(server):
    yield from _inspecting(server)


@pytest.fixture
def make_store(server):
    yield from _making_stores(server)


@pytest.fixture
def make_coordinator(server):
    coordinators = []

    def make(lease_ttl=cluster.DEFAULT_LEASE_TTL, **options):
        coordinator = cluster.Coordinator(cluster.connect(server.url, **options), lease_ttl=lease_ttl)
        coordinators.append(coordinator)
        return coordinator

    yield make
    for coordinator in coordinators:
        coordinator.close()


@pytest.fixture
def key(request):
    """A job key no other test uses."""
    return f"{request.node.originalname}-{uuid.uuid4().hex[:10]}"
