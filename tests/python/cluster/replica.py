"""A replica process for the cluster tests: python replica.py MODE URL ...

Loads brisklet.cluster from $BRISKLET_CLUSTER_FILE. Modes:

claims URL KEY FIRST COUNT THREADS LOG
    Claims ticks FIRST..FIRST+COUNT-1 of KEY from THREADS threads. Prints
    "ready" once connected and waits for "go START" on stdin; every thread
    then claims tick i at START + i * 2 ms by the wall clock, as replicas fire
    a tick when it is due, so all of them contend for each tick. Appends
    "<tick> <owner>" to LOG for each tick won, as the job's side effect.

hold URL KEY LIMIT TTL
    Takes a lease through a Coordinator (which renews it), prints
    {"slot": ..., "owner": ...} and waits to be killed.

leases URL KEY LIMIT TTL ROUNDS THREADS STATE
    Each thread takes a lease ROUNDS times (retrying while all slots are
    held), holds it briefly, releases it.
    While holding, the slot is entered in the shared STATE file (under
    flock), which records the most holders seen at once and any slot held
    twice. Prints "ready" and starts on "go START" like claims.
"""

import fcntl
import json
import os
import sys
import threading
import time

from servers import load_source

cluster = load_source("brisklet.cluster", os.environ["BRISKLET_CLUSTER_FILE"])


def wait_for_go():
    """Says ready; returns the wall-clock start time from the "go <start>" line."""
    print("ready", flush=True)
    word, start = sys.stdin.readline().split()
    if word != "go":
        sys.exit("no go")
    return float(start)


def run_threads(count, target):
    threads = [threading.Thread(target=target) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


PACE = 0.002


def claims(url, key, first, count, threads, log_path):
    first, count, threads = int(first), int(count), int(threads)
    coordinator = cluster.Coordinator(url)
    owner = coordinator.store.owner
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    errors = []
    warm = threading.Barrier(threads + 1)
    go = threading.Event()

    def worker():
        try:
            coordinator.claim(f"{key}-warmup", first)  # this thread's connection
        except Exception as exc:
            errors.append(repr(exc))
        warm.wait()
        go.wait()
        for i, tick in enumerate(range(first, first + count)):
            time.sleep(max(0.0, start[0] + i * PACE - time.time()))
            try:
                if coordinator.claim(key, tick):
                    os.write(log, f"{tick} {owner}\n".encode())
            except Exception as exc:
                errors.append(repr(exc))

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for thread in workers:
        thread.start()
    warm.wait()
    start = [wait_for_go()]
    go.set()
    for thread in workers:
        thread.join()
    coordinator.close()
    if errors:
        sys.exit(f"claim errors: {errors[:3]}")


def hold(url, key, limit, ttl):
    coordinator = cluster.Coordinator(url, lease_ttl=float(ttl))
    lease = coordinator.acquire(key, int(limit))
    print(json.dumps({"slot": None if lease is None else lease.slot, "owner": coordinator.store.owner}), flush=True)
    while True:
        time.sleep(60)


class SharedState:
    """Holders seen through a JSON file, under flock across processes."""

    def __init__(self, path):
        self.path = path

    def update(self, change):
        with open(self.path, "r+") as handle:
            fcntl.flock(handle, fcntl.LOCK_EX)
            state = json.load(handle)
            change(state)
            handle.seek(0)
            handle.truncate()
            json.dump(state, handle)


def leases(url, key, limit, ttl, rounds, threads, state_path):
    limit, rounds, threads = int(limit), int(rounds), int(threads)
    coordinator = cluster.Coordinator(url, lease_ttl=float(ttl))
    coordinator.claim(f"{key}-warmup", int(time.time()))
    state = SharedState(state_path)
    errors = []

    def enter(slot):
        def change(s):
            if slot in s["held"]:
                s["doubled"].append(slot)
            s["held"].append(slot)
            s["most"] = max(s["most"], len(s["held"]))
            s["taken"] += 1

        state.update(change)

    def leave(slot):
        state.update(lambda s: s["held"].remove(slot))

    def worker():
        held, deadline = 0, time.monotonic() + 30
        while held < rounds and time.monotonic() < deadline:
            try:
                lease = coordinator.acquire(key, limit)
                if lease is None:
                    time.sleep(0.002)
                    continue
                held += 1
                enter(lease.slot)
                time.sleep(0.005)
                leave(lease.slot)  # before the release, so the file never over-counts
                coordinator.release(lease)
            except Exception as exc:
                errors.append(repr(exc))

    wait_for_go()
    run_threads(threads, worker)
    coordinator.close()
    if errors:
        sys.exit(f"lease errors: {errors[:3]}")


if __name__ == "__main__":
    mode, *args = sys.argv[1:]
    {"claims": claims, "hold": hold, "leases": leases}[mode](*args)
