"""Claims: each tick of a job is won by one caller across replicas, a whole batch per round trip."""

import random
import threading
import time
from collections import Counter

import pytest


def test_overlapping_batches_from_threads_win_each_tick_once(stores, store_inspector, key):
    # Four replicas (four owners) claim the same 3 x 100 ticks from their own
    # threads, each in its own order and in batches that overlap differently.
    now = int(time.time())
    ticks = [(f"{key}-{j}", now + i, 1) for j in range(3) for i in range(100)]
    replicas = [stores() for _ in range(4)]
    for store in replicas:  # connected before the start, so that none gets a head start
        store.claim_many([(f"{key}-warm", now - 1, 1)], 5.0)
    won: dict[int, list] = {i: [] for i in range(len(replicas))}
    start = threading.Barrier(len(replicas))

    failures = []

    def replica(index):
        try:
            run_replica(index)
        except BaseException as exc:  # a thread's exception would go unseen
            failures.append(exc)
            raise

    def run_replica(index):
        mine = ticks[:]
        random.Random(index).shuffle(mine)
        start.wait()
        for first in range(0, len(mine), 7 + index * 3):
            batch = mine[first : first + 7 + index * 3]
            for item, (got, _slot) in zip(batch, replicas[index].claim_many(batch, 5.0)):
                if got:
                    won[index].append(item[:2])

    threads = [threading.Thread(target=replica, args=(i,)) for i in range(len(replicas))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []

    runs = Counter(item for items in won.values() for item in items)
    assert sorted(runs) == sorted(item[:2] for item in ticks)
    assert [item for item, n in runs.items() if n > 1] == []
    # The engine's record agrees on who won each tick.
    for j in range(3):
        recorded = store_inspector.claims(f"{key}-{j}")
        expected = {tick: replicas[i].owner for i, items in won.items() for k, tick in items
                    if k == f"{key}-{j}"}
        assert recorded == expected
    assert sum(bool(items) for items in won.values()) >= 2, "no contention to speak of"


def test_a_batch_answers_in_its_own_order_with_a_slot_per_won_tick(stores, key):
    first, second = stores(), stores()
    now = int(time.time())
    batch = [
        (key, now, 2),
        (f"{key}-other", now, 1),
        (key, now + 1, 2),
        (key, now, 2),  # the same tick again: won once, by its first occurrence
        (key, now + 2, 2),  # a third run of a limit-2 job: won, but no slot
    ]
    assert first.claim_many(batch, 30.0) == [
        (True, 0), (True, 0), (True, 1), (False, None), (True, None),
    ]
    assert second.claim_many(batch, 30.0) == [(False, None)] * 5
    # A later tick won by the rival finds both slots held.
    assert second.claim_many([(key, now + 3, 2)], 30.0) == [(True, None)]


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
def test_claim_window(stores, key, age, first_wins):
    first, second = stores(retention=60), stores(retention=60)
    tick = int(time.time()) - age
    assert first.claim_many([(key, tick, 1)], 5.0) == [(first_wins, 0 if first_wins else None)]
    assert second.claim_many([(key, tick, 1)], 5.0) == [(False, None)]
    assert first.claim_many([(key, tick, 1)], 5.0) == [(False, None)]


def test_claims_are_swept_after_retention_and_stay_refused(stores, store_inspector, key):
    first, second = stores(retention=1.0, timeout=0.25), stores(retention=1.0, timeout=0.25)
    # The next whole second: a tick is refused once the engine's clock is a
    # retention (1 s) past it.
    now = int(time.time()) + 1
    due = [(f"{key}-{i}", now) for i in range(40)]
    # A replica whose clock runs ahead claims early; that claim must outlive
    # the retention period counted from its claim, up to its tick.
    early = [(f"{key}-early", now + 30)]
    answer = first.claim_many([(k, t, 1) for k, t in due + early], 5.0)
    assert all(won for won, _ in answer)
    assert store_inspector.stored_claims(due + early) == len(due) + 1

    deadline = time.monotonic() + 10
    while store_inspector.stored_claims(due) and time.monotonic() < deadline:
        first.claim_many([(f"{key}-nudge", int(time.time()), 1)], 1.0)  # PostgreSQL sweeps after claims
        time.sleep(0.2)
    assert store_inspector.stored_claims(due) == 0, "claims were not swept"
    # Their ticks are now past the horizon: nobody wins them a second time.
    assert second.claim_many([(k, t, 1) for k, t in due], 5.0) == [(False, None)] * len(due)
    assert store_inspector.stored_claims(early) == 1
    assert second.claim_many([(*early[0], 1)], 5.0) == [(False, None)]


class RoundTrips:
    """Counts what a store sends its engine: statements (PostgreSQL) or commands (Redis)."""

    def __init__(self, store, monkeypatch):
        self.count = 0
        if type(store).__name__ == "PostgresStore":
            factory = store._connect_args["cursor_factory"]
            counter = self

            class Counting(factory):
                def execute(self, *args, **kwargs):
                    counter.count += 1
                    return super().execute(*args, **kwargs)

            monkeypatch.setitem(store._connect_args, "cursor_factory", Counting)
            store._drop()  # the next call connects with the counting cursors
        else:
            original = store._client.execute_command

            def execute_command(*args, **kwargs):
                self.count += 1
                return original(*args, **kwargs)

            monkeypatch.setattr(store._client, "execute_command", execute_command)


def test_each_call_is_one_round_trip_for_the_whole_batch(stores, key, monkeypatch):
    store, rival = stores(), stores()
    now = int(time.time())
    store.claim_many([(f"{key}-warm", now, 1)], 5.0)  # schema, first sweep, script cache
    trips = RoundTrips(store, monkeypatch)
    # Contested: the rival holds every other tick and both slots of one key.
    ticks = [(f"{key}-{i % 50}", now + i, 2) for i in range(1000)]
    rival.claim_many(ticks[::2], 5.0)
    trips.count = 0
    answer = store.claim_many(ticks, 5.0)
    assert trips.count == 1
    assert [won for won, _ in answer] == [i % 2 == 1 for i in range(1000)]
    wants = [(f"{key}-{i}", 3) for i in range(300)]
    for call, args in [
        ("acquire_many", (wants, 5.0)),
        ("renew_many", ([(k, 0) for k, _ in wants], 5.0)),
        ("release_many", ([(k, 0) for k, _ in wants],)),
    ]:
        trips.count = 0
        getattr(store, call)(*args)
        assert trips.count == 1, call
    trips.count = 0
    assert store.claim_many([], 5.0) == [] and store.acquire_many([], 5.0) == []
    assert store.renew_many([], 5.0) == [] and store.release_many([]) is None
    assert trips.count == 0
