"""Leases: at most `limit` runs of a job hold a slot at once, across replicas."""

import threading
import time

import pytest
from brisklet import cluster


def wait_until(condition, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def test_repeated_keys_get_distinct_slots_up_to_the_limit(stores, store_inspector, key):
    store, rival = stores(), stores()
    assert store.acquire_many([(key, 3), (key, 3), (f"{key}-b", 1), (key, 3), (key, 3)], 30.0) == [
        0, 1, 0, 2, None,
    ]
    assert rival.acquire_many([(key, 3), (f"{key}-b", 1)], 30.0) == [None, None]
    # A larger limit opens slots the smaller one did not reach.
    assert rival.acquire_many([(key, 5), (key, 5)], 30.0) == [3, 4]
    assert [store_inspector.lease_owner(key, slot) for slot in range(5)] == [store.owner] * 3 + [
        rival.owner
    ] * 2


def test_claims_and_acquires_share_the_slots(stores, key):
    store, rival = stores(), stores()
    now = int(time.time())
    assert rival.acquire_many([(key, 2)], 30.0) == [0]
    assert store.claim_many([(key, now, 2), (key, now + 1, 2)], 30.0) == [(True, 1), (True, None)]
    assert rival.acquire_many([(key, 2)], 30.0) == [None]


def test_renew_and_release_touch_only_our_leases(stores, store_inspector, key):
    store, rival = stores(), stores()
    assert store.acquire_many([(key, 2)], 30.0) == [0]
    assert rival.acquire_many([(key, 2)], 30.0) == [1]
    assert store.renew_many([(key, 0), (key, 1), (key, 2), (f"{key}-none", 0)], 30.0) == [
        True, False, False, False,
    ]
    store.release_many([(key, 0), (key, 1)])
    assert store_inspector.lease_owner(key, 0) is None
    assert store_inspector.lease_owner(key, 1) == rival.owner
    assert store.renew_many([(key, 0)], 30.0) == [False]  # released: no longer ours


def test_an_expired_lease_is_taken_over_and_its_holder_cannot_renew_it(stores, store_inspector, key):
    holder, rival = stores(), stores()
    assert holder.acquire_many([(key, 1)], 0.3) == [0]
    assert rival.acquire_many([(key, 1)], 30.0) == [None]
    assert wait_until(lambda: rival.acquire_many([(key, 1)], 30.0) == [0], timeout=5.0)
    assert store_inspector.lease_owner(key, 0) == rival.owner
    assert holder.renew_many([(key, 0)], 30.0) == [False]
    holder.release_many([(key, 0)])
    assert store_inspector.lease_owner(key, 0) == rival.owner


def test_renewal_keeps_a_lease_past_its_ttl(stores, key):
    holder, rival = stores(), stores()
    assert holder.acquire_many([(key, 1)], 0.6) == [0]
    for _ in range(5):  # 1.5 s: without renewal the slot would be free by now
        time.sleep(0.3)
        assert holder.renew_many([(key, 0)], 0.6) == [True]
    assert rival.acquire_many([(key, 1)], 30.0) == [None]


@pytest.mark.parametrize("limit", [1, 3])
def test_limit_holds_under_contention_from_threads(stores, key, limit):
    # Six replicas ask for slots at the same moment, each several at once.
    replicas = [stores() for _ in range(6)]
    got = {}
    start = threading.Barrier(len(replicas))

    def replica(index):
        start.wait()
        try:
            got[index] = replicas[index].acquire_many([(key, limit)] * 2, 30.0)
        except BaseException as exc:  # a thread's exception would go unseen
            got[index] = exc
            raise

    threads = [threading.Thread(target=replica, args=(i,)) for i in range(len(replicas))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [answer for answer in got.values() if not isinstance(answer, list)] == []
    held = [slot for slots in got.values() for slot in slots if slot is not None]
    # Every slot handed out once, and none left free while someone was refused.
    assert sorted(held) == list(range(limit))


def test_close_leaves_no_thread_and_no_connection(store_server, stores, store_inspector, key):
    before = set(threading.enumerate())
    store = stores()
    store.claim_many([(key, int(time.time()), 1)], 5.0)
    if store_server.name != "pgbouncer":  # PgBouncer keeps its own server connections
        assert store_inspector.connections_of(store.owner) != []
    store.close()
    assert [t for t in threading.enumerate() if t not in before] == []
    if store_server.name != "pgbouncer":
        assert wait_until(lambda: store_inspector.connections_of(store.owner) == [], timeout=5.0)
    with pytest.raises(cluster.ClusterStoreError, match="store is closed"):
        store.claim_many([(key, int(time.time()) + 1, 1)], 5.0)
