"""connect(): from a target to a store; credentials never shown; the adapter
for one-at-a-time stores and the checks every store's answers go through."""

import sys
import time

import pytest
from brisklet import cluster
from brisklet.cluster import _store
from conftest import NO_CLIENT, REDIS_PASSWORD
from servers import free_port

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
        pytest.param(f"host=db.internal port=6543 dbname=orders password={SECRET}", "PostgresStore",
                     "PostgreSQL at db.internal:6543/orders", marks=needs("postgres")),
        pytest.param(f"redis://:{SECRET}@cache.internal:6380/2", "RedisStore",
                     "Redis at cache.internal:6380/2", marks=needs("redis")),
        pytest.param(f"rediss://user:{SECRET}@cache.internal", "RedisStore",
                     "Redis at cache.internal:6379/0", marks=needs("redis")),
        pytest.param(f"unix:///run/redis/redis.sock?db=3&password={SECRET}", "RedisStore",
                     "Redis at /run/redis/redis.sock/3", marks=needs("redis")),
    ],
)
def test_url_gives_the_engine_store_without_connecting(url, kind, description):
    if "://" in url:
        store = cluster.connect(url, retention=30, timeout=0.5)  # nothing listens there
    else:  # connect() takes URLs; the store takes key/value strings too
        store = cluster.PostgresStore(url, retention=30, timeout=0.5)
    try:
        assert type(store).__name__ == kind
        assert store.description == description
        assert SECRET not in repr(store) and "***" in repr(store)
        assert (store.retention, store.timeout) == (30.0, 0.5)
    finally:
        store.close()


# Passwords a URL would need escaped, written raw as people do; each must
# stay out of everything the store shows.
HOSTILE_PASSWORDS = ["pa/ss-word9", "pa@ss-word9", "pa%ss-word9", "pa%zzss-word9", "pa:ss:word9",
                     "pa?x=1@ss-word9", "pa/@%zz:?ss-word9"]


def _hostile_urls(port):
    for password in HOSTILE_PASSWORDS:
        for template, engine in [
            ("postgresql://app:{pw}@127.0.0.1:{port}/orders", "postgres"),
            ("postgresql://app:{pw}@[::1]:{port}/orders?application_name=a@b", "postgres"),
            ("host=127.0.0.1 port={port} dbname=orders user=app password='{pw}'", "postgres"),
            ("redis://:{pw}@127.0.0.1:{port}/0", "redis"),
            ("rediss://app:{pw}@[::1]:{port}/0", "redis"),
            ("unix://:{pw}@/tmp/no-such-brisklet.sock?db=1", "redis"),
        ]:
            yield pytest.param(template.format(pw=password.replace("'", "\\'"), port=port), password,
                               engine, marks=needs(engine), id=f"{template[:10]}-{password}")


@pytest.mark.parametrize("url, password", [
    pytest.param(u, pw, marks=p.marks, id=p.id) for p in _hostile_urls(free_port()) for u, pw, _ in [p.values]
])
def test_password_never_shows(url, password):
    # A closed port: the call fails, and its error is shown too.
    try:
        store = cluster.PostgresStore(url, timeout=0.5) if url.startswith(("host=", "postgres")) \
            else cluster.RedisStore(url, timeout=0.5)
    except ValueError as refused:
        assert password not in str(refused)
        return
    try:
        shown = [store.description, repr(store)]
        with pytest.raises(cluster.ClusterStoreError) as failed:
            store.claim_many([("job", int(time.time()), 1)], 5.0)
        shown.append(str(failed.value))
        for text in shown:
            assert password not in text
            assert password.split("-")[0] not in text.replace("PostgreSQL", "")  # not even a piece
    finally:
        store.close()


@pytest.mark.parametrize(
    "url",
    ["postgresql://app:pa/ss@h/db?bogus=pa/ss", "postgresql://app:secret-word@h/db?sslmode=bogus%zz&x",
     "host=db password='unterminated-secret", "postgresql://app:pa ss@[::1/db"],
)
@needs("postgres")
def test_unreadable_postgres_urls_are_refused_without_echoing_them(url):
    with pytest.raises(ValueError) as refused:
        cluster.PostgresStore(url)
    assert "://" not in str(refused.value).split("expected")[0]
    for piece in ("pa/ss", "secret-word", "unterminated-secret", "pa ss"):
        assert piece not in str(refused.value)


@needs("redis")
def test_redis_url_may_not_lift_the_bound():
    with pytest.raises(ValueError, match="may not set socket_timeout"):
        cluster.RedisStore("redis://127.0.0.1:1/0?socket_timeout=600")


def test_raw_password_reaches_the_server(redis_tls_server):
    # The password as written, unescaped, in a TLS URL with its CA file.
    url = (f"rediss://:{REDIS_PASSWORD}@127.0.0.1:{redis_tls_server.port}/0"
           f"?ssl_ca_certs={redis_tls_server.ca_file}")
    store = cluster.connect(url, timeout=2.0)
    try:
        assert store.claim_many([("raw", int(time.time()), 1)], 5.0) == [(True, 0)]
        assert REDIS_PASSWORD not in repr(store)
    finally:
        store.close()
    wrong = cluster.connect(url.replace(REDIS_PASSWORD, "not-the-password"), timeout=2.0)
    try:
        with pytest.raises(cluster.ClusterStoreError, match="AuthenticationError"):
            wrong.claim_many([("raw", int(time.time()), 1)], 5.0)
    finally:
        wrong.close()


def test_raw_password_url_reaches_postgres_as_written(postgres_server):
    # Trust authentication ignores the password; the host, port and database
    # behind it must still be the ones the URL names.
    url = f"postgresql://{postgres_server.user}:pa/@%zz:ss@127.0.0.1:{postgres_server.port}/postgres"
    store = cluster.connect(url)
    try:
        assert store.description == f"PostgreSQL at 127.0.0.1:{postgres_server.port}/postgres"
        assert store.acquire_many([("raw-pg", 1)], 1.0) == [0]
    finally:
        store.close()


# --------------------------------------------------------------------------
# connect() of objects


class Single:
    """A one-at-a-time store, as a user would write one: in memory."""

    description = "Memory at test"

    def __init__(self):
        self.claims = set()
        self.slots = {}
        self.answers = {}
        self.fail_with = None
        self.closed = False

    def _answer(self, method, default):
        if self.fail_with:
            raise self.fail_with
        if method in self.answers:
            answer = self.answers[method]
            return answer() if callable(answer) else answer
        return default

    def claim(self, key, tick):
        fresh = (key, tick) not in self.claims
        self.claims.add((key, tick))
        return self._answer("claim", fresh)

    def acquire(self, key, limit, ttl):
        held = self.slots.setdefault(key, set())
        free = next((s for s in range(limit) if s not in held), None)
        if free is not None:
            held.add(free)
        return self._answer("acquire", free)

    def renew(self, key, slot, ttl):
        return self._answer("renew", slot in self.slots.get(key, ()))

    def release(self, key, slot):
        self.slots.get(key, set()).discard(slot)

    def close(self):
        self.closed = True


class Batch:
    description = "Batch at test"

    def claim_many(self, ticks, ttl): return [(True, None) for _ in ticks]
    def acquire_many(self, wants, ttl): return [None for _ in wants]
    def renew_many(self, leases, ttl): return [False for _ in leases]
    def release_many(self, leases): pass
    def close(self): pass


class NoClose(Single):
    close = None


class HalfBatch(Batch):
    renew_many = None


@pytest.mark.parametrize(
    "target, error, words",
    [
        (f"mysql://app:{SECRET}@db/orders", ValueError, "unsupported cluster store URL scheme 'mysql'"),
        (f"app:{SECRET}@db.internal:5432", ValueError, "has no scheme"),
        (b"redis://cache:6379/0", TypeError, "not bytes"),
        (42, TypeError, "int lacks description, claim_many, acquire_many, renew_many, release_many, close"),
        (NoClose(), TypeError, "NoClose lacks close"),
        (HalfBatch(), TypeError, "HalfBatch lacks renew_many"),
    ],
    ids=["unknown-scheme", "no-scheme", "bytes", "not-a-store", "half-single",
         "half-batch"],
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


def test_batch_store_is_used_as_is_and_single_store_is_adapted():
    batch = Batch()
    assert cluster.connect(batch) is batch
    single = Single()
    store = cluster.connect(single)
    assert isinstance(store, cluster.ClusterStore) and store.description == "Memory at test"
    assert store.claim_many([("job", 100, 2), ("job", 101, 2), ("job", 102, 2), ("job", 100, 2)], 5.0) == [
        (True, 0), (True, 1), (True, None), (False, None),
    ]
    assert store.renew_many([("job", 0), ("job", 5)], 5.0) == [True, False]
    store.release_many([("job", 0)])
    assert store.acquire_many([("job", 2), ("job", 2)], 5.0) == [0, None]
    store.close()
    assert single.closed
    with pytest.raises(TypeError, match="configure a store object yourself"):
        cluster.connect(Single(), timeout=1.0)


async def _coroutine():
    return True


@pytest.mark.parametrize(
    "method, answer, words",
    [
        ("claim", b"0", "claim answered bytes b'0', expected True or False"),
        ("claim", None, "claim answered NoneType None, expected True or False"),
        ("claim", 1, "claim answered int 1, expected True or False"),
        ("claim", _coroutine, "claim answered coroutine"),
        ("acquire", False, "acquire answered bool False, expected None or a slot in 0..1"),
        ("acquire", 7, "acquire answered int 7, expected None or a slot in 0..1"),
        ("acquire", -1, "acquire answered int -1"),
        ("acquire", "0", "acquire answered str '0'"),
        ("renew", "x", "renew answered str 'x', expected True or False"),
        ("renew", None, "renew answered NoneType None"),
        ("renew", _coroutine, "renew answered coroutine"),
    ],
    ids=lambda v: getattr(v, "__name__", None) or repr(v)[:20],
)
def test_adapter_refuses_wrong_answers(method, answer, words, recwarn):
    single = Single()
    single.answers[method] = answer
    store = cluster.connect(single)
    with pytest.raises(cluster.ClusterStoreError) as refused:
        if method == "renew":
            store.renew_many([("job", 0)], 5.0)
        else:
            store.claim_many([("job", 100, 2)], 5.0)
    assert str(refused.value).startswith("Memory at test: ")
    assert words in str(refused.value)
    assert refused.value.store == "Memory at test"
    del refused  # its traceback holds the coroutine's frame no longer
    import gc

    gc.collect()
    assert [str(w.message) for w in recwarn if "never awaited" in str(w.message)] == []


def test_adapter_reports_the_stores_errors_as_its_own():
    single = Single()
    single.fail_with = OSError("disk full\nwhile writing claims")
    store = cluster.connect(single)
    with pytest.raises(cluster.ClusterStoreError) as failure:
        store.claim_many([("job", 101, 1)], 5.0)
    assert str(failure.value) == "Memory at test: OSError: disk full; while writing claims"
    assert failure.value.__cause__ is single.fail_with


# --------------------------------------------------------------------------
# The checks of batch answers

TICKS = [("a", 100, 2), ("a", 101, 2), ("b", 100, 1)]
WANTS = [("a", 2), ("a", 2), ("b", 1)]
LEASES = [("a", 0), ("b", 0)]


@pytest.mark.parametrize(
    "check, batch, answer, words",
    [
        ("claims", TICKS, None, "claim_many answered NoneType None, expected a list of 3"),
        ("claims", TICKS, {(True, 0)}, "answered set"),
        ("claims", TICKS, [(True, 0), (False, None)], "answered 2 items for a batch of 3"),
        ("claims", TICKS, [(True, 0), (1, None), (False, None)], "won=int 1 for item 1 ('a')"),
        ("claims", TICKS, [(True, 0), (False, 1), (False, None)], "a slot for item 1 ('a'), which it lost"),
        ("claims", TICKS, [(True, 0), (True, 0), (False, None)], "slot 0 of 'a' twice"),
        ("claims", TICKS, [(True, 0), (True, 2), (False, None)], "slot int 2 for item 1 ('a'), expected None or 0..1"),
        ("claims", TICKS, [(True, 0), (True, None), (True, True)], "slot bool True for item 2"),
        ("claims", TICKS, [(True, 0), True, (False, None)], "answered bool True for item 1"),
        ("claims", TICKS, _coroutine, "claim_many answered coroutine"),
        ("slots", WANTS, [0, 1], "acquire_many answered 2 items for a batch of 3"),
        ("slots", WANTS, [0, 0, None], "slot 0 of 'a' twice"),
        ("slots", WANTS, [0, False, None], "answered bool False for item 1 ('a')"),
        ("slots", WANTS, [0, None, 1], "answered int 1 for item 2 ('b'), expected None or a slot in 0..0"),
        ("slots", WANTS, (0, 1.0, None), "answered float 1.0"),
        ("renewals", LEASES, [True, 1], "renew_many answered int 1 for item 1 ('b', slot 0)"),
        ("renewals", LEASES, [True, None], "answered NoneType None"),
        ("renewals", LEASES, "TT", "renew_many answered str 'TT', expected a list of 2"),
        ("renewals", LEASES, _coroutine, "renew_many answered coroutine"),
    ],
)
def test_wrong_batch_answers_are_refused(check, batch, answer, words, recwarn):
    if answer is _coroutine:
        answer = _coroutine()
    with pytest.raises(cluster.ClusterStoreError) as refused:
        getattr(_store, f"check_{check}")("Mine at test", answer, batch)
    assert str(refused.value).startswith("Mine at test: ")
    assert words in str(refused.value)
    del refused, answer
    import gc

    gc.collect()
    assert [str(w.message) for w in recwarn if "never awaited" in str(w.message)] == []


@pytest.mark.parametrize(
    "check, batch, answer",
    [
        ("claims", TICKS, [(True, 1), (True, 0), (True, None)]),
        ("claims", TICKS, ((False, None), (True, None), (True, 0))),
        ("slots", WANTS, [1, 0, 0]),
        ("slots", WANTS, [None, None, None]),
        ("renewals", LEASES, (False, True)),
        ("claims", [], []),
    ],
)
def test_right_batch_answers_pass_as_lists(check, batch, answer):
    assert getattr(_store, f"check_{check}")("Mine at test", answer, batch) == [
        tuple(item) if isinstance(item, tuple) else item for item in answer
    ]
