"""One replica of an application in cluster mode: python scheduler_replica.py CONFIG_JSON

Unlike replica.py, this runs the real brisklet.Scheduler (the installed
native module) with cluster=, as an application would. CONFIG_JSON holds:

url, timeout, lease_ttl
    the store URL, its call timeout, and the coordinator's lease ttl
register_at, stop_at
    not in CONFIG_JSON but on the line "go <register_at> <stop_at>" read
    from stdin after "ready": wall-clock times at which the jobs are
    registered and the loop started, and shutdown() is called
jobs
    names from JOBS below
key_prefix
    prefix of the keys given with key= (the derived ones cannot take one)
runs, spans, status
    files the replica appends to (O_APPEND, one write per line, so lines of
    several processes never mix):
      runs:   "<key> <tick> <pid> <time>" at the start of every callback, the
              tick being the one this replica's store claimed for it
      spans:  "start|end <key> <tick> <pid> <time>" around the sleeping job
      status: JSON lines {"pid", "at", "phase", "jobs": list_jobs()}, at
              registration, every 0.2 s while running, and after shutdown
              (with "shutdown_s", how long shutdown() took)

Prints "ready" once brisklet and the engine's client are imported, so that
the moments given after it do not depend on how long that took.
"""

import functools
import json
import os
import sys
import threading
import time

import brisklet
from brisklet import cluster

config = json.loads(sys.argv[1])
PID = os.getpid()
PREFIX = config["key_prefix"]


class TickTellingStore:
    """The store, telling each callback which tick it runs.

    A replica runs only the ticks it won, each when its own clock reaches
    it (a won tick may still be coalesced at its lease); the latest tick of
    the key won here and due by now is the one being run. A callback that finds none (a run with no claim behind it)
    writes "none", which the tests count as a fault.
    """

    def __init__(self, store):
        self.store = store
        self.description = store.description
        self.lock = threading.Lock()
        self.won = {}

    @property
    def owner(self):
        return self.store.owner

    def claim_many(self, ticks, ttl):
        answers = self.store.claim_many(ticks, ttl)
        with self.lock:
            for (key, tick, _limit), (won, slot) in zip(ticks, answers):
                if won:
                    self.won.setdefault(key, []).append(tick)
        return answers

    def acquire_many(self, wants, ttl):
        return self.store.acquire_many(wants, ttl)

    def renew_many(self, leases, ttl):
        return self.store.renew_many(leases, ttl)

    def release_many(self, leases):
        return self.store.release_many(leases)

    def close(self):
        self.store.close()

    def take(self, key):
        now = time.time() + 0.05
        with self.lock:
            ticks = sorted(self.won.get(key, ()))
            due = [tick for tick in ticks if tick <= now]
            if not due:
                return "none"
            self.won[key] = [tick for tick in ticks if tick > due[-1]]
            return str(due[-1])


STORE = None


def claimed_tick(key):
    return STORE.take(key)


def append(path, line):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def record(key):
    tick = claimed_tick(key)
    append(config["runs"], f"{key} {tick} {PID} {time.time():.6f}")
    return tick


# Module-level functions: their keys are derived ("__main__.beat (every 1s)"),
# the same in every replica because every replica runs this same file.
def beat():
    record("__main__.beat (every 1s)")


def every_three():
    record("__main__.every_three (every 3s)")


def keyed(key):
    record(key)


def sleepy(key, seconds):
    tick = record(key)
    append(config["spans"], f"start {key} {tick} {PID} {time.time():.6f}")
    time.sleep(seconds)
    append(config["spans"], f"end {key} {tick} {PID} {time.time():.6f}")


def register(scheduler, name):
    if name == "beat":
        scheduler.every("1s", beat)
    elif name == "every_three":
        scheduler.every("3s", every_three)
    elif name == "partial":
        # A partial has no name of its own: it needs key=.
        key = f"{PREFIX}-partial"
        scheduler.every("1s", functools.partial(keyed, key), key=key)
    elif name == "retrying":
        key = f"{PREFIX}-retrying"
        scheduler.every("1s", functools.partial(keyed, key), key=key,
                        max_retries=3, retry_backoff=1.0)
    elif name == "sleepy":
        # Longer than its period, and at most one run at a time in the cluster.
        key = f"{PREFIX}-sleepy"
        scheduler.every("1s", functools.partial(sleepy, key, 2.2), key=key, max_instances=1)
    else:
        raise SystemExit(f"unknown job {name}")


def main():
    global STORE
    STORE = TickTellingStore(cluster.connect(config["url"], timeout=config["timeout"]))
    coordinator = cluster.Coordinator(STORE, lease_ttl=config["lease_ttl"])
    scheduler = brisklet.Scheduler(max_workers=4, cluster=coordinator)
    print("ready", flush=True)

    def status(phase, **extra):
        append(config["status"], json.dumps(
            {"pid": PID, "at": time.time(), "phase": phase, "owner": STORE.owner,
             "jobs": scheduler.list_jobs(), **extra}))

    word, register_at, stop_at = sys.stdin.readline().split()
    if word != "go":
        raise SystemExit(f"expected go, got {word!r}")
    config["register_at"], config["stop_at"] = float(register_at), float(stop_at)
    time.sleep(max(0.0, config["register_at"] - time.time()))
    for name in config["jobs"]:
        register(scheduler, name)
    status("registered")
    scheduler.start_background()
    while time.time() < config["stop_at"]:
        time.sleep(max(0.0, min(0.2, config["stop_at"] - time.time())))
        status("running")
    began = time.monotonic()
    scheduler.shutdown()
    status("stopped", shutdown_s=time.monotonic() - began)
    coordinator.close()


if __name__ == "__main__":
    main()
