"""The cyclic garbage collector and schedulers.

An object that owns a scheduler and registers its own methods, or a job
whose closure refers to its scheduler, makes a cycle through the scheduler's
job table. The collector frees such a cycle when no loop runs, before any
start and after shutdown(); a loop still running in the background keeps it,
and its jobs keep firing.
"""

import gc
import threading
import weakref
from contextlib import contextmanager

import pytest

import brisklet
from procs import Batch, assert_clean, lines, program

BATCH = Batch()


@pytest.fixture(scope="module", autouse=True)
def programs():
    BATCH.start()
    yield
    BATCH.close()


class Marker:
    """Something a job refers to, watched through a weak reference."""


class Owner:
    def __init__(self):
        self.scheduler = brisklet.Scheduler(max_workers=1)
        self.ticked = threading.Event()

    def tick(self):
        self.ticked.set()

    def stop_at_first_tick(self):
        self.ticked.set()
        self.scheduler.shutdown()


@contextmanager
def collector_paused():
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def assert_only_the_collector_frees(make):
    """make() builds a cycle and returns a weak reference into it, keeping no
    strong one: the cycle outlives plain reference counting, and one
    collection frees it."""
    with collector_paused():
        ref = make()
        assert ref() is not None, "no cycle: the test shows nothing"
        gc.collect()
        assert ref() is None, gc.get_referrers(ref())


def by_every(owner):
    owner.scheduler.every("1s", owner.tick)


def by_cron(owner):
    owner.scheduler.cron("* * * * *", owner.tick, max_retries=2, timeout=5)


def by_decorator(owner):
    owner.scheduler.every("1h")(owner.tick)


def by_kept_decorator(owner):
    # The owner keeps the decorator, which shares the scheduler's table.
    owner.decorator = owner.scheduler.every("1h")
    owner.decorator(owner.tick)


def by_decorator_alone(owner):
    # Only the decorator is kept; the scheduler itself is already gone.
    owner.decorator = owner.scheduler.every("1h")
    owner.decorator(owner.tick)
    del owner.scheduler


@pytest.mark.parametrize(
    "register", [by_every, by_cron, by_decorator, by_kept_decorator, by_decorator_alone]
)
def test_an_owner_registering_its_own_method_is_collected(register):
    def make():
        owner = Owner()
        register(owner)
        return weakref.ref(owner)

    assert_only_the_collector_frees(make)


def test_a_job_whose_closure_refers_to_its_scheduler_is_collected():
    def make():
        scheduler = brisklet.Scheduler()
        marker = Marker()

        def job():
            scheduler.list_jobs()
            return marker

        scheduler.every("1s", job)
        return weakref.ref(marker)

    assert_only_the_collector_frees(make)


def start_and_shut_down(owner):
    owner.scheduler.every("1s", owner.tick)
    owner.scheduler.start_background()
    assert owner.ticked.wait(5)
    owner.scheduler.shutdown()


def run_until_a_job_shuts_down(owner):
    owner.scheduler.every("1s", owner.stop_at_first_tick)
    owner.scheduler.run()
    assert owner.ticked.is_set()


def shut_down_unstarted(owner):
    owner.scheduler.every("1s", owner.tick)
    owner.scheduler.shutdown()


@pytest.mark.parametrize("stop", [start_and_shut_down, run_until_a_job_shuts_down,
                                  shut_down_unstarted])
def test_an_owner_is_collected_once_its_loop_has_stopped(stop):
    def make():
        owner = Owner()
        stop(owner)
        return weakref.ref(owner)

    assert_only_the_collector_frees(make)


DROPPED_RUNNING = BATCH.add("dropped-running", program("""
        import brisklet, gc, threading, time, weakref
        class Owner:
            def __init__(self):
                self.scheduler = brisklet.Scheduler(max_workers=1)
                self.ticks = []
                self.scheduler.every("1s", self.tick)
                self.scheduler.start_background()
            def tick(self):
                self.ticks.append(time.monotonic())
        owner = Owner()
        ticks = owner.ticks
        ref = weakref.ref(owner)
        del owner
        gc.collect()
        print("alive after collection:", ref() is not None)
        time.sleep(2.5)
        gc.collect()
        print("ticks:", len(ticks), "alive:", ref() is not None)
        """))


def test_a_dropped_owner_whose_loop_runs_stays_alive_and_its_jobs_keep_firing():
    proc = BATCH.result(DROPPED_RUNNING)
    assert_clean(proc)
    assert proc.stderr == ""
    assert lines(proc.stdout) == ["alive after collection: True", "ticks: 2 alive: True"]


# Loosely: a leaked owner would keep its scheduler, its jobs and its
# kilobyte of payload, 15 MB or more for 5,000 of them.
CHURN = BATCH.add("churn", program("""
        import brisklet, gc, os, tracemalloc, weakref
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        class Owner:
            def __init__(self, start):
                self.scheduler = brisklet.Scheduler(max_workers=1)
                self.scheduler.every("1s", self.tick)
                self.scheduler.cron("* * * * *", self.tick)
                self.payload = bytearray(1000)
                if start:
                    self.scheduler.start_background()
                    self.scheduler.shutdown()
            def tick(self):
                pass
        alive = weakref.WeakSet()
        def churn(n):
            for i in range(n):
                owner = Owner(start=i % 20 == 0)
                alive.add(owner)
                del owner
            gc.collect()
        churn(1000)  # warm up: allocator pools, the first thread stacks
        tracemalloc.start()
        before = rss(), tracemalloc.get_traced_memory()[0]
        churn(5000)
        after = rss(), tracemalloc.get_traced_memory()[0]
        print(len(alive), (after[0] - before[0]) // 1000, (after[1] - before[1]) // 1000)
        """), timeout=60)


def test_creating_and_dropping_thousands_of_owners_does_not_grow_memory():
    proc = BATCH.result(CHURN)
    assert_clean(proc)
    survivors, rss_kb, traced_kb = map(int, proc.stdout.split())
    assert survivors == 0
    assert rss_kb < 4000, proc.stdout
    assert traced_kb < 1000, proc.stdout
