"""Claims: each tick of a job is won by one caller across replicas."""

import time
from collections import Counter

import pytest
from brisklet import cluster
from conftest import PostgresInspector, RedisInspector


def test_each_tick_is_won_once_by_competing_processes(server, inspector, replicas, key, tmp_path):
    # 3 replica processes x 2 threads claim the same 300 ticks in the same
    # order, released together. Each win is logged like the job's side effect.
    first, count = int(time.time()), 300
    log = tmp_path / "won.log"
    procs = [replicas.spawn("claims", server.url, key, first, count, 2, log) for _ in range(3)]
    replicas.start_together(procs)
    replicas.finish(procs)

    won = [line.split() for line in log.read_text().splitlines()]
    runs = Counter(int(tick) for tick, _ in won)
    assert sorted(runs) == list(range(first, first + count))
    assert [tick for tick, n in runs.items() if n > 1] == []
    # The engine's record agrees on who won each tick.
    assert inspector.claims(key) == {int(tick): owner for tick, owner in won}
    winners = Counter(owner for _, owner in won)
    assert len(winners) >= 2, f"no contention to speak of: {winners}"


@pytest.mark.parametrize(
    "age, first_wins",
    [
        (7200, False),  # far past the 60 s retention: its claim may be swept, nobody runs it
        (61, False),  # just past the horizon
        (30, True),  # late, but within retention
        (0, True),
        (-3600, True),  # due in an hour
    ],
    ids=["hours-old", "past-retention", "late", "due-now", "future"],
)
def test_claim_window(make_store, key, age, first_wins):
    first, second = make_store(retention=60), make_store(retention=60)
    tick = int(time.time()) - age
    assert first.claim(key, tick) is first_wins
    assert second.claim(key, tick) is False
    assert first.claim(key, tick) is False


def test_claims_are_swept_after_retention_and_stay_refused(server, key):
    # Redis gets a database of its own, so that DBSIZE counts this test's keys.
    url = server.url if server.name == "postgres" else server.url.rsplit("/", 1)[0] + "/7"
    spy = (PostgresInspector if server.name == "postgres" else RedisInspector)(url)
    if server.name == "redis":
        spy.client.flushdb()
    stores = [cluster.connect(url, retention=1.0, timeout=0.5) for _ in range(2)]
    try:
        first, second = stores
        keys = [f"{key}-{i}" for i in range(40)]
        tick = int(time.time())
        assert all(first.claim(k, tick) for k in keys)
        assert spy.stored_claims(keys) == len(keys)

        deadline = time.monotonic() + 10
        while spy.stored_claims(keys) and time.monotonic() < deadline:
            if server.name == "postgres":
                first.claim(f"{key}-nudge", int(time.time()))  # it sweeps as it claims
            time.sleep(0.2)
        assert spy.stored_claims(keys) == 0, "claims were not swept"
        # Their ticks are now past the horizon: nobody wins them a second time.
        assert not any(second.claim(k, tick) for k in keys)
    finally:
        for store in stores:
            store.close()
        spy.close()
