"""The coordinator's passes, one at a time, on a book and a store of the test's
own, with a clock it moves: no thread, no server, no sleep."""

import logging

import pytest
from brisklet import cluster


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


class Book:
    """Stands in for a scheduler's claim book: hands out what a test queued."""

    def __init__(self):
        self.work = []  # (claims, wants, releases) per take
        self.claim_answers, self.lease_answers = [], []
        self.failed = []
        self.unclaimed_total = 0
        self.closed = False

    def take(self, timeout):
        if self.work:
            return self.work.pop(0)
        return None if self.closed else ([], [], [])

    def answer_claims(self, answers):
        self.claim_answers.append(answers)

    def answer_leases(self, slots):
        self.lease_answers.append(slots)

    def claims_failed(self):
        self.failed.append("claims")

    def leases_failed(self):
        self.failed.append("leases")

    def unclaimed(self):
        return self.unclaimed_total


class Store:
    description = "test store"

    def __init__(self):
        self.calls = []
        self.down = False
        self.renewals = None  # what renew_many answers; None: all True
        self.closed = 0

    def _call(self, name, batch):
        self.calls.append((name, list(batch)))
        if self.down:
            raise ConnectionError("refused")

    def claim_many(self, ticks, ttl):
        self._call("claim_many", ticks)
        return [(True, 0) for _ in ticks]

    def acquire_many(self, wants, ttl):
        self._call("acquire_many", wants)
        return [1 for _ in wants]

    def renew_many(self, leases, ttl):
        self._call("renew_many", leases)
        return self.renewals if self.renewals is not None else [True] * len(leases)

    def release_many(self, leases):
        self._call("release_many", leases)

    def close(self):
        self.closed += 1


@pytest.fixture
def parts():
    clock, book, store = Clock(), Book(), Store()
    coordinator = cluster.Coordinator(store, lease_ttl=3.0, clock=clock, retry_after=0.001,
                                      release_gathering=0)
    yield clock, book, store, coordinator
    coordinator.close()


def test_a_pass_asks_each_kind_once_releases_first(parts):
    clock, book, store, coordinator = parts
    claims = [(f"job-{i}", 60, 1) for i in range(1000)]
    book.work.append((claims, [("run", 2)], [("old", 0)]))
    assert coordinator._step(book)
    assert [name for name, _ in store.calls] == ["release_many", "claim_many", "acquire_many"]
    assert coordinator.round_trips == 3
    assert book.claim_answers == [[(True, 0)] * 1000] and book.lease_answers == [[1]]
    assert len(coordinator.leases) == 1001
    # A closed book with nothing left ends the thread's loop.
    book.closed = True
    assert not coordinator._step(book)


def test_leases_are_renewed_together_and_a_refused_one_is_lost(parts, caplog):
    caplog.set_level(logging.INFO, logger="brisklet.cluster")
    clock, book, store, coordinator = parts
    book.work.append(([("a", 1, 1), ("b", 1, 1)], [], []))
    coordinator._step(book)
    store.calls.clear()
    clock.now += 0.9  # before lease_ttl / 3
    coordinator._step(book)
    assert store.calls == []
    clock.now += 0.2
    store.renewals = [True, False]
    coordinator._step(book)
    assert store.calls == [("renew_many", [("a", 0), ("b", 0)])]
    assert coordinator.leases == (("a", 0),)
    (record,) = caplog.records
    assert record.levelname == "WARNING" and record.job_key == "b"
    # A released lease is renewed no more.
    book.work.append(([], [], [("a", 0)]))
    coordinator._step(book)
    assert coordinator.leases == ()


def test_a_renewal_that_fails_keeps_the_lease_until_it_expires(parts, caplog):
    caplog.set_level(logging.INFO, logger="brisklet.cluster")
    clock, book, store, coordinator = parts
    book.work.append(([("a", 1, 1)], [], []))
    coordinator._step(book)
    store.down = True
    clock.now += 1.1
    coordinator._step(book)
    assert coordinator.leases == (("a", 0),)  # it may still be ours
    clock.now += 2.0  # past lease_ttl since it was taken
    coordinator._step(book)
    assert coordinator.leases == ()
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"][-1].startswith(
        "running lease 0 of job 'a' lost (renewal failed")


def test_an_outage_is_said_once_and_its_end_with_the_ticks_lost(parts, caplog):
    caplog.set_level(logging.DEBUG, logger="brisklet.cluster")
    clock, book, store, coordinator = parts
    store.down = True
    for _ in range(5):
        book.work.append(([("a", 1, 1)], [("b", 1)], [("c", 0)]))
        coordinator._step(book)
        clock.now += 0.5
    assert book.failed == ["claims", "leases"] * 5
    assert coordinator.down
    book.unclaimed_total = 7
    store.down = False
    book.work.append(([("a", 2, 1)], [], []))
    coordinator._step(book)
    assert not coordinator.down
    said = [(r.levelname, r.getMessage()) for r in caplog.records if r.levelno >= logging.INFO]
    assert said == [
        ("WARNING", "cluster store stopped answering: test store: ConnectionError: refused; "
                    "ticks that cannot be claimed in time do not run here"),
        ("INFO", "cluster store answers again after 2.5 s: test store; 7 tick(s) could not "
                 "be claimed meanwhile and did not run here"),
    ]


@pytest.mark.parametrize("answer", [
    None, [(True, 0)], [(True, 0), (True, 0), (True, 0)], [(False, 0), (True, 0)],
    [(1, 0), (True, 0)], [(True, True), (True, 0)], [(True, 5), (True, 0)],
])
def test_a_wrong_claim_answer_is_the_stores_failure(parts, answer, caplog):
    clock, book, store, coordinator = parts
    store.claim_many = lambda ticks, ttl: answer
    book.work.append(([("a", 1, 2), ("b", 1, 2)], [], []))
    coordinator._step(book)
    assert book.claim_answers == [] and book.failed == ["claims"]
    (record,) = caplog.records
    assert "test store: claim_many" in record.getMessage()


def test_one_scheduler_per_coordinator_and_close_closes_the_store():
    store = Store()
    coordinator = cluster.coordinator(store)
    assert cluster.coordinator(coordinator) is coordinator
    with pytest.raises(TypeError):
        cluster.coordinator(coordinator, lease_ttl=5)
    coordinator.close()
    coordinator.close()
    assert store.closed == 1
    with pytest.raises(cluster.ClusterStoreError, match="coordinator is closed"):
        coordinator._start_feed(Book())


def test_releases_that_fail_are_sent_again_until_the_leases_would_have_expired(parts):
    clock, book, store, coordinator = parts
    book.work.append(([("a", 1, 1), ("b", 1, 1)], [], []))
    coordinator._step(book)
    store.down = True
    book.work.append(([], [], [("a", 0), ("b", 0)]))
    coordinator._step(book)
    clock.now += 0.5
    store.down = False
    store.calls.clear()
    coordinator._step(book)  # nothing new to release: the failed ones go again
    assert store.calls == [("release_many", [("a", 0), ("b", 0)])]
    store.calls.clear()
    coordinator._step(book)
    assert store.calls == []
    # Past lease_ttl they have expired in the store: not sent any more.
    book.work.append(([("c", 1, 1)], [], []))
    coordinator._step(book)
    store.down = True
    book.work.append(([], [], [("c", 0)]))
    coordinator._step(book)
    store.down = False
    clock.now += 3.5
    store.calls.clear()
    coordinator._step(book)
    assert store.calls == []
