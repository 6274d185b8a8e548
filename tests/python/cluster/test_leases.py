"""Leases: at most `limit` runs of a job hold a slot at once, across replicas."""

import json
import os
import signal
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


@pytest.mark.parametrize("limit", [1, 2])
def test_limit_holds_under_contention(server, inspector, replicas, key, tmp_path, limit):
    # 3 processes x 2 threads keep taking, holding and releasing leases; the
    # shared file records what holders saw while they held a slot.
    state = tmp_path / "holders.json"
    state.write_text(json.dumps({"held": [], "most": 0, "doubled": [], "taken": 0}))
    rounds = 6
    procs = [replicas.spawn("leases", server.url, key, limit, 5.0, rounds, 2, state) for _ in range(3)]
    replicas.start_together(procs)
    replicas.finish(procs)

    seen = json.loads(state.read_text())
    assert seen["doubled"] == []
    assert seen["most"] == limit, seen  # never above the limit, and the limit was reached
    assert seen["taken"] == 3 * 2 * rounds
    assert [inspector.lease_owner(key, slot) for slot in range(limit)] == [None] * limit


def test_renewal_keeps_a_lease_past_its_ttl(make_coordinator, make_store, inspector, key):
    coordinator = make_coordinator(lease_ttl=0.8)
    rival = make_store()
    lease = coordinator.acquire(key, 1)
    assert lease.slot == 0
    time.sleep(2.0)  # 2.5 ttl: without renewal the slot would be free by now
    assert rival.acquire(key, 1, 5.0) is None
    assert inspector.lease_owner(key, 0) == coordinator.store.owner
    assert coordinator.leases == (lease,) and not lease.lost

    coordinator.release(lease)
    assert coordinator.leases == ()
    assert rival.acquire(key, 1, 5.0) == 0


def test_slot_of_a_killed_holder_is_taken_over_after_expiry(server, make_store, inspector, replicas, key):
    ttl = 0.8
    holder = replicas.spawn("hold", server.url, key, 1, ttl)
    held = json.loads(replicas.readline(holder))
    assert held["slot"] == 0
    rival = make_store()
    time.sleep(2 * ttl)  # the holder's renewer keeps the slot past its ttl
    assert rival.acquire(key, 1, 5.0) is None

    os.kill(holder.pid, signal.SIGKILL)
    holder.wait()
    killed = time.monotonic()
    assert rival.acquire(key, 1, 5.0) is None  # still within the last renewal
    assert wait_until(lambda: rival.acquire(key, 1, 5.0) == 0, timeout=ttl + 2.0)
    assert time.monotonic() - killed < ttl + 1.0
    assert inspector.lease_owner(key, 0) == rival.owner != held["owner"]


def test_lease_taken_by_someone_else_is_dropped_not_clobbered(make_coordinator, inspector, key):
    coordinator = make_coordinator(lease_ttl=0.6)
    lease = coordinator.acquire(key, 1)
    inspector.hand_lease_to(key, 0, "other-replica")
    assert wait_until(lambda: lease.lost, timeout=2.0)
    assert coordinator.leases == ()
    coordinator.release(lease)
    assert inspector.lease_owner(key, 0) == "other-replica"


def test_close_stops_renewing_and_releases_leases(make_coordinator, make_store, key):
    coordinator = make_coordinator(lease_ttl=30.0)
    before = {t for t in threading.enumerate() if t.name == "brisklet-cluster"}
    leases = [coordinator.acquire(key, 2) for _ in range(2)]
    assert sorted(lease.slot for lease in leases) == [0, 1]
    renewers = {t for t in threading.enumerate() if t.name == "brisklet-cluster"} - before
    assert len(renewers) == 1

    coordinator.close()
    assert not any(t.is_alive() for t in renewers)
    assert make_store().acquire(key, 2, 5.0) == 0  # released, not left to expire in 30 s
    with pytest.raises(cluster.ClusterStoreError, match="coordinator is closed"):
        coordinator.claim(key, int(time.time()))
