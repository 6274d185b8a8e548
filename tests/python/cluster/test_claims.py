"""Claims: each tick of a job is won by one caller across replicas."""

import time
from collections import Counter

import pytest


def test_each_tick_is_won_once_by_competing_processes(server, inspector, replicas, key, tmp_path):
    # 3 replica processes x 2 threads claim the same 200 ticks, each tick at
    # the same moment everywhere. Each win is logged like the job's side effect.
    first, count = int(time.time()), 200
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


def test_claims_are_swept_after_retention_and_stay_refused(make_store, inspector, key):
    first, second = make_store(retention=1.0, timeout=0.25), make_store(retention=1.0, timeout=0.25)
    # The next whole second: a tick is refused once the engine's clock is a
    # retention (1 s) past it, so the current second, truncated, left only
    # what remained of it for all these claims (refused near its end).
    now = int(time.time()) + 1
    due = [(f"{key}-{i}", now) for i in range(40)]
    # A replica whose clock runs ahead claims early; that claim must outlive
    # the retention period counted from its claim, up to its tick.
    early = [(f"{key}-early", now + 30)]
    assert all(first.claim(k, t) for k, t in due + early)
    assert inspector.stored_claims(due + early) == len(due) + 1

    deadline = time.monotonic() + 10
    while inspector.stored_claims(due) and time.monotonic() < deadline:
        first.claim(f"{key}-nudge", int(time.time()))  # PostgreSQL sweeps as it claims
        time.sleep(0.2)
    assert inspector.stored_claims(due) == 0, "claims were not swept"
    # Their ticks are now past the horizon: nobody wins them a second time.
    assert not any(second.claim(k, t) for k, t in due)
    assert inspector.stored_claims(early) == 1
    assert not second.claim(*early[0])
