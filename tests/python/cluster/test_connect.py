"""connect(): from a target to a store, and what a custom store gets from Coordinator."""

import sys

import pytest
from brisklet import cluster
from conftest import NO_CLIENT

SECRET = "s3cret-pw"


def needs(engine):
    return pytest.mark.skipif(NO_CLIENT[engine] is not None, reason=str(NO_CLIENT[engine]))


@pytest.mark.parametrize(
    "url, kind, description",
    [
        pytest.param(f"postgresql://app:{SECRET}@db.internal:6543/orders", "PostgresStore",
                     "PostgreSQL at db.internal:6543/orders", marks=needs("postgres")),
        pytest.param(f"postgres://app:{SECRET}@[::1]/orders?sslmode=disable", "PostgresStore",
                     "PostgreSQL at [::1]:5432/orders", marks=needs("postgres")),
        pytest.param(f"redis://:{SECRET}@cache.internal:6380/2", "RedisStore",
                     "Redis at cache.internal:6380/2", marks=needs("redis")),
        pytest.param(f"rediss://user:{SECRET}@cache.internal", "RedisStore",
                     "Redis at cache.internal:6379/0", marks=needs("redis")),
        pytest.param(f"unix:///run/redis/redis.sock?db=3&password={SECRET}", "RedisStore",
                     "Redis at /run/redis/redis.sock/3", marks=needs("redis")),
    ],
)
def test_url_gives_the_engine_store_without_connecting(url, kind, description):
    store = cluster.connect(url, retention=30, timeout=0.5)  # nothing listens there
    try:
        assert type(store).__name__ == kind
        assert store.description == description
        assert SECRET not in repr(store)
        assert (store.retention, store.timeout) == (30.0, 0.5)
    finally:
        store.close()


class Store:
    """A store for another engine, as a user would write one: in memory here."""

    description = "Memory at test"

    def __init__(self):
        self.claims = set()
        self.slots = {}
        self.fail_with = None

    def claim(self, key, tick):
        if self.fail_with:
            raise self.fail_with
        if (key, tick) in self.claims:
            return False
        self.claims.add((key, tick))
        return True

    def acquire(self, key, limit, ttl):
        if self.fail_with:
            raise self.fail_with
        return self.slots.get(key, 0)

    def renew(self, key, slot, ttl):
        return True

    def release(self, key, slot):
        pass

    def close(self):
        pass


class NoClose(Store):
    close = None


@pytest.mark.parametrize(
    "target, error, words",
    [
        (f"mysql://app:{SECRET}@db/orders", ValueError, "unsupported cluster store URL scheme 'mysql'"),
        (f"app:{SECRET}@db.internal:5432", ValueError, "has no scheme"),
        (b"redis://cache:6379/0", TypeError, "not bytes"),
        (42, TypeError, "int lacks description, claim, acquire, renew, release, close"),
        (NoClose(), TypeError, "NoClose lacks close"),
    ],
    ids=["unknown-scheme", "no-scheme", "bytes", "not-a-store", "half-a-store"],
)
def test_targets_that_are_not_stores_are_refused_clearly(target, error, words):
    with pytest.raises(error) as refused:
        cluster.connect(target)
    assert words in str(refused.value)
    assert SECRET not in str(refused.value)


@pytest.mark.parametrize(
    "url, module, extra",
    [("postgresql://db/app", "psycopg", "postgres"), ("redis://cache/0", "redis", "redis")],
)
def test_missing_client_library_says_what_to_install(monkeypatch, url, module, extra):
    monkeypatch.setitem(sys.modules, module, None)  # as if it were not installed
    with pytest.raises(ImportError, match=rf"pip install brisklet\[{extra}\]"):
        cluster.connect(url)


def test_custom_store_is_used_as_is_and_its_errors_read_well():
    store = Store()
    assert cluster.connect(store) is store
    coordinator = cluster.Coordinator(store)
    assert coordinator.claim("job", 100) and not coordinator.claim("job", 100)

    store.fail_with = OSError("disk full\nwhile writing claims")
    with pytest.raises(cluster.ClusterStoreError) as failure:
        coordinator.claim("job", 101)
    assert str(failure.value) == "Memory at test: OSError: disk full; while writing claims"
    assert failure.value.__cause__ is store.fail_with

    store.fail_with = None
    store.slots["job"] = 1  # a slot outside 0..limit-1 is a broken store, not a lease
    with pytest.raises(cluster.ClusterStoreError, match=r"acquire returned 1, not a slot in 0\.\.0"):
        coordinator.acquire("job", 1)
    assert coordinator.leases == ()
    coordinator.close()
