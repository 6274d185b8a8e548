"""What one cluster claim costs a worker: µs per Coordinator.claim.

Runs against throw-away PostgreSQL and Redis servers on loopback (started
here, as the cluster tests start them), or against servers you name:

    python bench/cluster_claims.py [--postgres URL] [--redis URL] [--claims N]

Each engine is measured sequentially (one thread) and with 4 threads claiming
at once, for claims that win (a new tick) and claims that lose (a tick another
replica already holds). Each row is the least disturbed of --repeat runs (by
median), as the machine may be shared. PostgreSQL runs twice when started here: with its
default durability (each won claim waits for its commit to reach the disk)
and with fsync off, as in the tests. Needs psycopg 3 and redis-py.
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import sys
import threading
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python" / "cluster"))

from servers import (  # noqa: E402
    PostgresServer,
    RedisServer,
    load_source,
    postgres_bindir,
    redis_server_binary,
)

cluster = load_source("brisklet.cluster", ROOT / "python" / "brisklet" / "cluster.py")

THREADS = 4


def measure(coordinator, jobs, threads):
    """Latency in µs of each claim in ``jobs`` [(key, tick)], split over threads; and wall time."""
    chunks = [jobs[i::threads] for i in range(threads)]
    samples = [[] for _ in range(threads)]
    start = threading.Barrier(threads + 1)

    def worker(index):
        clock = time.perf_counter_ns
        out = samples[index]
        coordinator.claim(f"warm-{uuid.uuid4().hex}", int(time.time()))  # this thread's connection
        start.wait()
        for key, tick in chunks[index]:
            began = clock()
            coordinator.claim(key, tick)
            out.append((clock() - began) / 1000)

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for thread in workers:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in workers:
        thread.join()
    wall = time.perf_counter() - began
    return [s for chunk in samples for s in chunk], wall


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def bench_engine(label, url, claims, repeat):
    winner = cluster.Coordinator(url)
    loser = cluster.Coordinator(url)  # another replica: another owner
    rows = []
    try:
        # Warm-up: connections, server-side prepared statements, script cache.
        warm = [(f"warm-{uuid.uuid4().hex}", int(time.time())) for _ in range(200)]
        measure(winner, warm, 1)
        for threads in (1, THREADS):
            best = {}
            for _ in range(repeat):
                run = uuid.uuid4().hex[:8]
                tick = int(time.time())
                jobs = [(f"bench-{run}-{i}", tick) for i in range(claims)]
                for outcome, coordinator in (("won", winner), ("lost", loser)):
                    lat, wall = measure(coordinator, jobs, threads)
                    lat.sort()
                    row = (label, threads, outcome, statistics.median(lat), percentile(lat, 0.99),
                           statistics.fmean(lat), len(lat) / wall)
                    # The machine is shared: keep the least disturbed run.
                    if outcome not in best or row[3] < best[outcome][3]:
                        best[outcome] = row
            rows += [best["won"], best["lost"]]
    finally:
        winner.close()
        loser.close()
    return rows


def versions():
    import psycopg
    import redis

    return f"psycopg {psycopg.__version__} (libpq {psycopg.pq.version()}, {psycopg.pq.__impl__}), redis-py {redis.__version__}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--postgres", help="PostgreSQL URL (default: start one here)")
    parser.add_argument("--redis", help="Redis URL (default: start one here)")
    parser.add_argument("--claims", type=int, default=2000, help="claims per measurement (default 2000)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per row, the one with the lowest median is shown (default 3)")
    args = parser.parse_args()

    targets, servers = [], []
    try:
        if args.postgres:
            targets.append(("PostgreSQL (given)", args.postgres))
        else:
            bindir = postgres_bindir()
            if bindir:
                for durable, label in ((True, "PostgreSQL durable"), (False, "PostgreSQL fsync=off")):
                    server = PostgresServer(bindir, durable=durable)
                    servers.append(server)
                    server.start()
                    targets.append((label, server.url))
        if args.redis:
            targets.append(("Redis (given)", args.redis))
        elif redis_server_binary():
            server = RedisServer(redis_server_binary())
            servers.append(server)
            server.start()
            targets.append(("Redis", server.url))

        print("brisklet cluster claim cost: µs per Coordinator.claim, loopback TCP")
        print(f"  when:     {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
        print(f"  machine:  {platform.machine()}, {os.cpu_count()} cores, load average "
              f"{' '.join(f'{x:.2f}' for x in os.getloadavg())} at start")
        print(f"  python:   {platform.python_implementation()} {platform.python_version()}; {versions()}")
        for server in servers:
            print(f"  server:   {server.version()} on 127.0.0.1:{server.port}"
                  + (f" ({'durable' if server.durable else 'fsync=off, synchronous_commit=off'})"
                     if isinstance(server, PostgresServer) else " (no persistence while running)"))
        print(f"  work:     {args.claims} claims per run, distinct keys, from 1 and {THREADS} threads; "
              f"'lost' re-claims the same ticks from a second owner; best of {args.repeat} runs by median")
        print()
        print(f"{'engine':22} {'threads':>7} {'claim':>5} {'median':>9} {'p99':>9} {'mean':>9} {'claims/s':>9}")
        for label, url in targets:
            for row in bench_engine(label, url, args.claims, args.repeat):
                name, threads, outcome, med, p99, mean, rate = row
                print(f"{name:22} {threads:>7} {outcome:>5} {med:>8.0f}µ {p99:>8.0f}µ {mean:>8.0f}µ {rate:>9.0f}",
                      flush=True)
        print(f"\n  load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    finally:
        for server in servers:
            server.close()


if __name__ == "__main__":
    main()
