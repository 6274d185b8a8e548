"""Engine outages: store calls fail fast with a readable error and work again after."""

import re
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from brisklet import cluster

TIMEOUT = 1.0
# Connecting may take libpq's 2 s minimum, then the call its timeout plus grace.
BOUND = 2.0 + TIMEOUT + 1.5


@pytest.mark.parametrize(
    "outage, lease_survives",
    [
        # Stopped: connections are refused at once; the outage is shorter
        # than the lease's ttl, so a renewal afterwards keeps it.
        ("stopped", True),
        # Frozen: connections open but nothing answers, the worst case for a
        # bound; it outlasts the ttl, so the lease is gone afterwards.
        ("frozen", False),
    ],
)
def test_batch_calls_fail_within_bound_and_recover(server, make_store, key, outage, lease_survives):
    store = make_store(timeout=TIMEOUT)
    description = store.description
    ttl = 30.0 if lease_survives else 2.0
    tick = int(time.time())
    assert list(store.claim_many([(key, tick, 1)], ttl)) == [(True, 0)]
    spare = list(store.acquire_many([(f"{key}-spare", 1)], ttl))
    assert spare == [0]
    calls = {
        "claim_many": lambda: store.claim_many([(key, tick + 1, 1), (key, tick + 2, 1)], ttl),
        "acquire_many": lambda: store.acquire_many([(f"{key}-other", 1)], ttl),
        "renew_many": lambda: store.renew_many([(key, 0)], ttl),
        "release_many": lambda: store.release_many([(f"{key}-spare", 0)]),
    }

    def timed(call):
        started = time.monotonic()
        with pytest.raises(cluster.ClusterStoreError) as failure:
            call()
        return time.monotonic() - started, failure.value

    with ThreadPoolExecutor(1) as pool:
        with getattr(server, outage)():
            # One at a time on one thread, as the coordinator calls them; a
            # hang here must not hang the test.
            outcomes = {name: pool.submit(timed, call).result(timeout=BOUND + 2)
                        for name, call in calls.items()}
    if not lease_survives:
        # A frozen engine runs what was sent to it once it thaws (the
        # renewal too): the lease expires a ttl after that.
        time.sleep(ttl + 0.5)

    for name, (elapsed, error) in outcomes.items():
        assert elapsed < BOUND, f"{name} took {elapsed:.1f}s"
        # "<store>: <error type>: <what>", on one line.
        assert re.fullmatch(rf"{re.escape(description)}: [A-Z]\w+: [^\n]+", str(error)), str(error)
        assert error.store == description and error.__cause__ is not None

    # The first call after the engine is back goes through: a dead connection
    # is noticed and made again, not reported once more. Claims outlived the
    # outage; the lease too, or it expired by the engine's clock and the
    # slot is free again (taken here by the new claim).
    assert list(store.claim_many([(key, tick, 1), (key, tick + 3, 1)], ttl)) == [
        (False, None), (True, None if lease_survives else 0)]
    assert list(store.renew_many([(key, 0)], ttl)) == [True]
