"""Cluster mode against stores kept in this process: how ticks reach the store
and come back, without a server. Real engines are in cluster/."""

import asyncio
import logging
import threading
import time

import pytest

import brisklet
from brisklet import cluster


def wait_for(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class Shared:
    """What several replicas' stores share: claims and leases, by key."""

    def __init__(self):
        self.lock = threading.Lock()
        self.claims = {}
        self.leases = {}


class BatchStore:
    """A store of the batch protocol over a Shared, counting its calls."""

    def __init__(self, shared, owner):
        self.shared, self.owner = shared, owner
        self.description = f"memory store {owner}"
        self.calls = []  # (method, batch size)
        self.closed = 0
        self.failing = False

    def _called(self, method, batch):
        self.calls.append((method, len(batch)))
        if self.failing:
            raise ConnectionError("memory store is down")

    def _take(self, key, limit):
        for slot in range(limit):
            if (key, slot) not in self.shared.leases:
                self.shared.leases[key, slot] = self.owner
                return slot
        return None

    def claim_many(self, ticks, ttl):
        self._called("claim_many", ticks)
        answers = []
        with self.shared.lock:
            for key, tick, limit in ticks:
                won = self.shared.claims.setdefault((key, tick), self.owner) == self.owner
                answers.append((won, self._take(key, limit) if won else None))
        return answers

    def acquire_many(self, wants, ttl):
        self._called("acquire_many", wants)
        with self.shared.lock:
            return [self._take(key, limit) for key, limit in wants]

    def renew_many(self, leases, ttl):
        self._called("renew_many", leases)
        with self.shared.lock:
            return [self.shared.leases.get(lease) == self.owner for lease in leases]

    def release_many(self, leases):
        self._called("release_many", leases)
        with self.shared.lock:
            for lease in leases:
                if self.shared.leases.get(lease) == self.owner:
                    del self.shared.leases[lease]

    def close(self):
        self.closed += 1


class SingleStore:
    """The same, written against the one-at-a-time protocol."""

    def __init__(self, shared, owner):
        self.batch = BatchStore(shared, owner)
        self.description = self.batch.description

    def claim(self, key, tick):
        ((won, slot),) = self.batch.claim_many([(key, tick, 1)], 1.0)
        if slot is not None:
            self.batch.release_many([(key, slot)])
        return won

    def acquire(self, key, limit, ttl):
        return self.batch.acquire_many([(key, limit)], ttl)[0]

    def renew(self, key, slot, ttl):
        return self.batch.renew_many([(key, slot)], ttl)[0]

    def release(self, key, slot):
        self.batch.release_many([(key, slot)])

    def close(self):
        self.batch.close()


def run_for(schedulers, seconds):
    for s in schedulers:
        s.start_background()
    try:
        time.sleep(seconds)
    finally:
        for s in schedulers:
            s.shutdown()


def cluster_threads():
    return [t for t in threading.enumerate() if t.name == "brisklet-cluster"]


@pytest.mark.parametrize("kind", [BatchStore, SingleStore], ids=["batch", "one at a time"])
def test_two_replicas_run_each_tick_once_and_leave_nothing_behind(kind):
    shared = Shared()
    stores = [kind(shared, name) for name in ("a", "b")]
    runs = []
    schedulers = []
    for name, store in zip(("a", "b"), stores):
        s = brisklet.Scheduler(max_workers=2, cluster=store)
        for i in range(20):
            s.every("1s", lambda name=name, i=i: runs.append((i, int(time.time()), name)),
                    key=f"job-{i}")
        schedulers.append(s)
    run_for(schedulers, 2.6)

    ran = [(i, tick) for i, tick, _ in runs]
    assert ran and len(ran) == len(set(ran)), "a tick ran twice"
    jobs = [job for s in schedulers for job in s.list_jobs()]
    assert all(job["error_count"] == job["unclaimed_count"] == 0 for job in jobs), jobs
    assert sum(job["run_count"] for job in jobs) == len(runs)
    # The replicas really contended: ticks one won, the other skipped.
    # (Which one wins is a race: one may win them all.)
    assert sum(job["claimed_elsewhere_count"] for job in jobs) > 0
    # Every lease went back, and after shutdown() nothing of the cluster
    # remains: no thread, the store closed once.
    assert shared.leases == {}
    assert cluster_threads() == []
    batch = [store if kind is BatchStore else store.batch for store in stores]
    assert [store.closed for store in batch] == [1, 1]


def test_round_trips_do_not_grow_with_the_jobs():
    shared = Shared()
    store = BatchStore(shared, "a")
    s = brisklet.Scheduler(max_workers=2, cluster=store)
    for i in range(300):
        s.every("1s", lambda: None, key=f"job-{i}")
    run_for([s], 2.6)
    claims = [size for method, size in store.calls if method == "claim_many"]
    # The ticks of each second are claimed together, ahead of it.
    assert 2 <= len(claims) <= 4, claims
    assert max(claims) == 300
    # All ran but, perhaps, the ticks claimed ahead of the shutdown.
    ran = sum(job["run_count"] for job in s.list_jobs())
    assert sum(claims) - claims[-1] <= ran <= sum(claims)


def test_an_outage_loses_ticks_as_unclaimed_and_is_said_once(caplog):
    caplog.set_level(logging.INFO, logger="brisklet.cluster")
    store = BatchStore(Shared(), "a")
    s = brisklet.Scheduler(max_workers=2, cluster=store)
    unclaimed = []
    s.add_listener(lambda e: unclaimed.append(e["tick"]) if e["event"] == "unclaimed" else None)
    job = s.every("1s", lambda: None, key="beat", max_retries=2)
    s.start_background()
    try:
        assert wait_for(lambda: s.get_job(job)["run_count"] >= 1)
        store.failing = True
        assert wait_for(lambda: s.get_job(job)["unclaimed_count"] >= 2)
        store.failing = False
        ran = s.get_job(job)["run_count"]
        assert wait_for(lambda: s.get_job(job)["run_count"] > ran)
    finally:
        s.shutdown()
    info = s.get_job(job)
    assert (info["error_count"], info["last_error"]) == (0, None)
    assert wait_for(lambda: len(unclaimed) == info["unclaimed_count"])
    records = [r for r in caplog.records if r.name == "brisklet.cluster"]
    assert [(r.levelname, r.cluster_event) for r in records] == [("WARNING", "down"), ("INFO", "up")]
    assert "memory store a: ConnectionError: memory store is down" in records[0].getMessage()
    assert records[1].cluster_unclaimed == info["unclaimed_count"]


async def _never_awaited():
    return True


# What a store written against the one-at-a-time protocol may wrongly answer.
WRONG_CLAIMS = [b"0", None, 1, "yes", "coroutine"]


@pytest.mark.parametrize("answer", WRONG_CLAIMS)
def test_a_wrong_answer_from_claim_runs_nothing(answer, caplog, recwarn):
    caplog.set_level(logging.WARNING, logger="brisklet.cluster")

    class Wrong(SingleStore):
        def claim(self, key, tick):
            return _never_awaited() if answer == "coroutine" else answer

    s = brisklet.Scheduler(cluster=Wrong(Shared(), "a"))
    runs = []
    job = s.every("1s", lambda: runs.append(1), key="beat")
    s.start_background()
    try:
        assert wait_for(lambda: s.get_job(job)["unclaimed_count"] >= 1)
    finally:
        s.shutdown()
    assert runs == []
    assert s.get_job(job)["error_count"] == 0
    (record,) = caplog.records
    assert "memory store a: claim answered" in record.getMessage()
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_acquire_answering_false_is_not_a_slot():
    class NoSlotAsFalse(SingleStore):
        def acquire(self, key, limit, ttl):
            return False

    s = brisklet.Scheduler(cluster=NoSlotAsFalse(Shared(), "a"))
    runs = []
    job = s.every("1s", lambda: runs.append(1), key="beat", max_instances=1)
    s.start_background()
    try:
        assert wait_for(lambda: s.get_job(job)["unclaimed_count"] >= 1)
    finally:
        s.shutdown()
    assert runs == []


def test_run_job_takes_a_lease_and_coroutines_give_theirs_back_when_they_end():
    shared = Shared()
    store = BatchStore(shared, "a")
    s = brisklet.Scheduler(cluster=store)
    held = []

    async def job():
        held.append(dict(shared.leases))
        await asyncio.sleep(0.2)

    job_id = s.every("1h", job, key="slow")
    s.run_job(job_id)
    s.start_background()
    try:
        assert wait_for(lambda: s.get_job(job_id)["run_count"] == 1)
        assert held == [{("slow", 0): "a"}]
        assert wait_for(lambda: shared.leases == {})
    finally:
        s.shutdown()
    assert ("acquire_many", 1) in store.calls
