"""What one batch of cluster claims costs: ms per ClusterStore.claim_many.

Runs against throw-away PostgreSQL (directly and behind PgBouncer in
transaction mode) and Redis servers on loopback, started here as the cluster
tests start them, or against servers you name:

    python bench/cluster_claims.py [--postgres URL] [--redis URL] [--batch N] [--calls N]

Each call claims --batch ticks (distinct keys, limit 1, so each won tick also
takes a lease) in one round trip; 'won' claims new ticks, 'lost' claims the
same ticks again from a second store (another owner). Needs psycopg 3 and
redis-py.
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
    PgBouncerServer,
    PostgresServer,
    RedisServer,
    load_source,
    pgbouncer_binary,
    postgres_bindir,
    redis_server_binary,
)

cluster = load_source("brisklet.cluster", ROOT / "python" / "brisklet" / "cluster")


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def bench_engine(label, url, batch, calls):
    winner, loser = cluster.connect(url), cluster.connect(url)
    rows = []
    try:
        warm = [(f"warm-{uuid.uuid4().hex}", int(time.time()), 1) for _ in range(batch)]
        winner.claim_many(warm, 15.0)  # connection, schema, first sweep, script cache
        loser.claim_many(warm, 15.0)
        samples = {"won": [], "lost": []}
        for _ in range(calls):
            run, tick = uuid.uuid4().hex[:8], int(time.time())
            ticks = [(f"bench-{run}-{i}", tick, 1) for i in range(batch)]
            for outcome, store in (("won", winner), ("lost", loser)):
                began = time.perf_counter()
                store.claim_many(ticks, 15.0)
                samples[outcome].append((time.perf_counter() - began) * 1000)
        for outcome, values in samples.items():
            values.sort()
            rows.append((label, outcome, statistics.median(values), percentile(values, 0.99),
                         batch * len(values) / (sum(values) / 1000)))
    finally:
        winner.close()
        loser.close()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--postgres", help="PostgreSQL URL (default: start one here)")
    parser.add_argument("--redis", help="Redis URL (default: start one here)")
    parser.add_argument("--batch", type=int, default=1000, help="ticks per claim_many (default 1000)")
    parser.add_argument("--calls", type=int, default=50, help="calls per row (default 50)")
    args = parser.parse_args()

    targets, servers = [], []
    try:
        if args.postgres:
            targets.append(("PostgreSQL (given)", args.postgres))
        elif postgres_bindir():
            server = PostgresServer(postgres_bindir(), durable=True)
            servers.append(server)
            server.start()
            targets.append(("PostgreSQL", server.url))
            if pgbouncer_binary():
                bouncer = PgBouncerServer(pgbouncer_binary(), server)
                servers.append(bouncer)
                bouncer.start()
                targets.append(("PgBouncer (transaction)", bouncer.url))
        if args.redis:
            targets.append(("Redis (given)", args.redis))
        elif redis_server_binary():
            server = RedisServer(redis_server_binary())
            servers.append(server)
            server.start()
            targets.append(("Redis", server.url))

        print("brisklet cluster claim cost: ms per claim_many, loopback TCP")
        print(f"  when:     {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
        print(f"  machine:  {platform.machine()}, {os.cpu_count()} cores, load average "
              f"{' '.join(f'{x:.2f}' for x in os.getloadavg())} at start")
        print(f"  python:   {platform.python_implementation()} {platform.python_version()}")
        for server in servers:
            print(f"  server:   {server.version()} on 127.0.0.1:{server.port}")
        print(f"  work:     {args.batch} ticks per call, {args.calls} calls per row")
        print()
        print(f"{'engine':24} {'claim':>5} {'median':>9} {'p99':>9} {'ticks/s':>9}")
        for label, url in targets:
            for name, outcome, med, p99, rate in bench_engine(label, url, args.batch, args.calls):
                print(f"{name:24} {outcome:>5} {med:>7.2f}ms {p99:>7.2f}ms {rate:>9.0f}", flush=True)
        print(f"\n  load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    finally:
        for server in reversed(servers):
            server.close()


if __name__ == "__main__":
    main()
