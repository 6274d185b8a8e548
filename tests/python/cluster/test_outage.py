"""Engine outages: calls fail fast with a readable error and work again after."""

import logging
import re
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from brisklet import cluster
from test_leases import wait_until

TIMEOUT = 1.0
# Connecting may take libpq's 2 s minimum, then the call its timeout plus grace.
BOUND = 2.0 + TIMEOUT + 1.5


@pytest.mark.parametrize(
    "outage, lease_ttl, lease_survives",
    [
        # Stopped: connections are refused at once. The outage is shorter than
        # the lease's ttl, so a later renewal keeps it.
        ("stopped", 2.0, True),
        # Frozen: connections open but nothing answers, the worst case for a
        # bound. It outlasts the ttl, so the lease is lost.
        ("frozen", 1.0, False),
    ],
)
def test_calls_fail_within_bound_and_recover(
    server, make_coordinator, make_store, inspector, key, caplog, outage, lease_ttl, lease_survives
):
    caplog.set_level(logging.INFO, logger="brisklet.cluster")
    coordinator = make_coordinator(lease_ttl=lease_ttl, timeout=TIMEOUT)
    description = coordinator.store.description
    # Worker threads: `busy` calls during the outage on a connection it made
    # before; `idle` only before and after, so its connection goes stale.
    busy, idle, fresh = ThreadPoolExecutor(1), ThreadPoolExecutor(1), ThreadPoolExecutor(2)
    tick = int(time.time())
    assert busy.submit(coordinator.claim, key, tick).result()
    assert idle.submit(coordinator.claim, key, tick + 1).result()
    lease = coordinator.acquire(key, 1)
    spare = coordinator.acquire(f"{key}-spare", 1)
    acquired = time.monotonic()

    def timed(call, *args):
        started = time.monotonic()
        with pytest.raises(cluster.ClusterStoreError) as failure:
            call(*args)
        return time.monotonic() - started, failure.value

    try:
        with getattr(server, outage)():
            calls = {"claim": busy.submit(timed, coordinator.claim, key, tick + 2)}
            calls["claim"].result(timeout=BOUND + 2)  # a hang here must not hang the test
            calls["acquire"] = fresh.submit(timed, coordinator.acquire, f"{key}-other", 1)
            calls["release"] = fresh.submit(timed, coordinator.release, spare)
            outcomes = {name: call.result(timeout=BOUND + 2) for name, call in calls.items()}
            if lease_survives:
                # Let a renewal fail before the engine is back.
                time.sleep(max(0.0, acquired + lease_ttl / 3 + 0.2 - time.monotonic()))

        for name, (elapsed, error) in outcomes.items():
            assert elapsed < BOUND, f"{name} took {elapsed:.1f}s"
            # "<store>: <error type>: <what>", on one line, for a job's last_error.
            assert re.fullmatch(rf"{re.escape(description)}: [A-Z]\w+: [^\n]+", str(error)), str(error)
            assert error.store == description and error.__cause__ is not None

        # The first call after the engine is back goes through on every thread:
        # dead connections are noticed and made again, not reported once more.
        assert busy.submit(coordinator.claim, key, tick + 3).result()
        assert idle.submit(coordinator.claim, key, tick + 4).result()
    finally:
        for pool in (busy, idle, fresh):
            pool.shutdown()
    assert not make_store().claim(key, tick)  # claims outlived the outage

    if lease_survives:
        assert wait_until(lambda: time.monotonic() > acquired + lease_ttl + 0.5, timeout=lease_ttl + 1)
        assert any("will retry" in r.getMessage() and repr(lease) in r.getMessage() for r in caplog.records)
        assert not lease.lost and coordinator.leases == (lease,)
        assert inspector.lease_owner(key, 0) == coordinator.store.owner
    else:
        assert wait_until(lambda: lease.lost, timeout=BOUND)
        assert coordinator.leases == ()
        assert make_store().acquire(key, 1, 5.0) == 0
