"""What the coordinator's round trips cost: ms per batch of claims, renewals, releases.

Runs against throw-away PostgreSQL and Redis servers on loopback (started
here, as the cluster tests start them), or against servers you name:

    python bench/cluster_claims.py [--postgres URL] [--redis URL] [--batch 1000] [--batches 20]

Each batch is what one coordinator pass sends: BATCH distinct keys due at one
tick. A winner claims them (each won claim takes its lease in the same round
trip), a second store with another owner claims them again and loses every
one, the winner renews its leases and releases them. Each row gives the
median and the longest of BATCHES such calls. PostgreSQL runs twice when
started here: with its default durability (a won claim waits for its commit
to reach the disk) and with fsync off, as in the tests. Needs psycopg 3 and
redis-py; the store code is loaded from this tree, not the installed wheel.
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import sys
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

cluster = load_source("brisklet.cluster", ROOT / "python" / "brisklet" / "cluster")

TTL = 15.0


def timed(call, *args):
    began = time.perf_counter_ns()
    answer = call(*args)
    return (time.perf_counter_ns() - began) / 1e6, answer


def bench_engine(label, url, batch, batches):
    """ms per call of each kind, over ``batches`` batches of ``batch`` distinct keys."""
    winner = cluster.connect(url)
    loser = cluster.connect(url)  # another replica: another owner
    kinds = {"claim, won": [], "claim, lost": [], "renew": [], "release": []}
    try:
        # Warm-up: connections, prepared statements, the script cache.
        for store in (winner, loser):
            store.claim_many([(f"warm-{uuid.uuid4().hex}", int(time.time()), 1) for _ in range(batch)], TTL)
        for _ in range(batches):
            run = uuid.uuid4().hex[:8]
            tick = int(time.time())
            ticks = [(f"bench-{run}-{i}", tick, 1) for i in range(batch)]
            took, answers = timed(winner.claim_many, ticks, TTL)
            assert all(won and slot == 0 for won, slot in answers), "a new tick must be won with its lease"
            kinds["claim, won"].append(took)
            took, answers = timed(loser.claim_many, ticks, TTL)
            assert not any(won for won, _ in answers), "a claimed tick must be lost"
            kinds["claim, lost"].append(took)
            leases = [(key, 0) for key, _, _ in ticks]
            took, renewed = timed(winner.renew_many, leases, TTL)
            assert all(renewed)
            kinds["renew"].append(took)
            took, _ = timed(winner.release_many, leases)
            kinds["release"].append(took)
    finally:
        winner.close()
        loser.close()
    return [(label, kind, statistics.median(v), max(v)) for kind, v in kinds.items()]


def versions():
    import psycopg
    import redis

    return f"psycopg {psycopg.__version__} (libpq {psycopg.pq.version()}, {psycopg.pq.__impl__}), redis-py {redis.__version__}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--postgres", help="PostgreSQL URL (default: start one here)")
    parser.add_argument("--redis", help="Redis URL (default: start one here)")
    parser.add_argument("--batch", type=int, default=1000, help="ticks per call (default 1000)")
    parser.add_argument("--batches", type=int, default=20, help="calls measured per row (default 20)")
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

        print(f"brisklet cluster store: ms per call of {args.batch} ticks, loopback TCP")
        print(f"  when:     {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
        print(f"  machine:  {platform.machine()}, {os.cpu_count()} cores, load average "
              f"{' '.join(f'{x:.2f}' for x in os.getloadavg())} at start")
        print(f"  python:   {platform.python_implementation()} {platform.python_version()}; {versions()}")
        for server in servers:
            print(f"  server:   {server.version()} on 127.0.0.1:{server.port}"
                  + (f" ({'durable' if server.durable else 'fsync=off, synchronous_commit=off'})"
                     if isinstance(server, PostgresServer) else " (no persistence while running)"))
        print(f"  work:     {args.batches} calls of each kind, {args.batch} distinct keys each, one thread")
        print()
        print(f"{'engine':22} {'call':12} {'p50 ms':>8} {'max ms':>8} {'µs/tick':>8}")
        for label, url in targets:
            for name, kind, med, worst in bench_engine(label, url, args.batch, args.batches):
                print(f"{name:22} {kind:12} {med:>8.2f} {worst:>8.2f} {med * 1000 / args.batch:>8.1f}",
                      flush=True)
        print(f"\n  load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    finally:
        for server in servers:
            server.close()


if __name__ == "__main__":
    main()
