"""What cluster mode costs: per tick, and for 1,000 jobs across 3 replicas.

    python bench/cluster_replicas.py [--jobs 1000] [--seconds 10] [--replicas 3]
                                     [--ticks 1000] [--fsync on|off]

Needs the brisklet wheel installed (the native module), psycopg 3 and
redis-py, and PostgreSQL and Redis server binaries: it starts throw-away
servers on loopback, as the cluster tests do.

(a) The cost of coordination per tick, measured through a Coordinator on
    one thread, as a worker pays it before the callback: the winner's claim,
    lease and release, and a losing replica's claim.
(b) JOBS jobs every second for SECONDS seconds: first in one process without
    cluster=, then in REPLICAS replica processes sharing PostgreSQL, then
    Redis. Each callback records its tick and when it started; the table
    gives the ticks run against those due, the ticks that ran more than once
    (must be 0), and lateness (ms after the tick's due time) p50 and p99.
    Without cluster= a job's ticks are due one period apart from its
    registration; with it, on the Unix second.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import threading
import time
import uuid
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python" / "cluster"))

from servers import PostgresServer, RedisServer, postgres_bindir, redis_server_binary  # noqa: E402


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else math.nan


# --------------------------------------------------------------------------
# (a) per tick


def tick_cost(url, ticks):
    from brisklet import cluster

    winner, loser = cluster.Coordinator(url), cluster.Coordinator(url)
    try:
        run = uuid.uuid4().hex[:8]
        base = int(time.time())
        for i in range(100):  # connections, prepared statements, script cache
            key = f"warm-{run}-{i}"
            winner.release(winner.acquire(key, 1)) if winner.claim(key, base) else None
            loser.claim(key, base)
        won, lost = [], []
        clock = time.perf_counter_ns
        for i in range(ticks):
            key = f"tick-{run}-{i}"
            began = clock()
            assert winner.claim(key, base)
            lease = winner.acquire(key, 1)
            winner.release(lease)
            won.append((clock() - began) / 1000)
            began = clock()
            assert not loser.claim(key, base)
            lost.append((clock() - began) / 1000)
        return won, lost
    finally:
        winner.close()
        loser.close()


# --------------------------------------------------------------------------
# (b) replicas: this file run with --replica CONFIG


def replica(config):
    import brisklet
    from brisklet import cluster

    runs = []  # (job index, tick or None, start time); list.append is atomic
    won = threading.local()

    class Coordinator(cluster.Coordinator):
        # The worker claims and then calls the callback on the same thread.
        def claim(self, key, tick):
            ok = super().claim(key, tick)
            won.tick = tick if ok else None
            return ok

    coordinator = None
    if config["url"]:
        coordinator = Coordinator(cluster.connect(config["url"]))
        scheduler = brisklet.Scheduler(max_workers=config["workers"], cluster=coordinator)
    else:
        scheduler = brisklet.Scheduler(max_workers=config["workers"])

    def job(index):
        def call():
            runs.append((index, getattr(won, "tick", None), time.time()))
        return call

    print("ready", flush=True)
    time.sleep(max(0.0, config["register_at"] - time.time()))
    registered = []
    for i in range(config["jobs"]):
        registered.append(time.time())
        scheduler.every("1s", job(i), key=f"{config['prefix']}-{i}")
    scheduler.start_background()
    time.sleep(max(0.0, config["stop_at"] - time.time()))
    scheduler.shutdown()
    jobs = scheduler.list_jobs()
    if coordinator is not None:
        coordinator.close()
    with open(config["out"], "w") as out:
        json.dump({
            "pid": os.getpid(),
            "registered": registered,
            "runs": runs,
            "coalesced": sum(j["coalesced_count"] for j in jobs),
            "errors": sum(j["error_count"] for j in jobs),
            "elsewhere": sum(j.get("claimed_elsewhere_count", 0) for j in jobs),
        }, out)


def fleet(url, replicas, jobs, seconds, workers, workdir):
    """Runs the replicas; returns their reports and the window they all ran in."""
    prefix = f"bench-{uuid.uuid4().hex[:8]}"
    register_at = math.floor(time.time()) + 3.25  # after the imports
    stop_at = register_at + seconds
    procs, outs = [], []
    for n in range(replicas):
        out = workdir / f"{prefix}-{n}.json"
        config = {"url": url, "jobs": jobs, "workers": workers, "prefix": prefix,
                  "register_at": register_at, "stop_at": stop_at, "out": str(out)}
        procs.append(subprocess.Popen(
            [sys.executable, __file__, "--replica", json.dumps(config)], stdout=subprocess.PIPE))
        outs.append(out)
    for proc in procs:
        assert proc.stdout.readline().strip() == b"ready"
    for proc in procs:
        proc.wait(seconds + 60)
        proc.stdout.close()
        if proc.returncode != 0:
            raise SystemExit(f"replica exited {proc.returncode}")
    reports = [json.loads(out.read_text()) for out in outs]
    return reports, prefix, stop_at


MARGIN = 0.75  # s: ticks due this close to the stop are not counted as due


def summarize(label, reports, stop_at, clustered, engine_claims):
    starts = [r for report in reports for r in report["runs"]]
    done_registering = max(max(report["registered"]) for report in reports)
    lateness, runs = [], []
    if clustered:
        # Ticks every replica was there for, from registration to shutdown.
        # Both leave out ticks due less than MARGIN before the stop.
        due = range(math.floor(done_registering) + 1, math.floor(stop_at - MARGIN) + 1)
        for index, tick, at in starts:
            if tick is None:
                raise SystemExit("a callback ran without a claim")
            runs.append((index, tick))
            lateness.append((at - tick) * 1000)
        jobs = len(reports[0]["registered"])
        expected = {(i, t) for i in range(jobs) for t in due}
    else:
        (report,) = reports
        registered = report["registered"]
        expected = set()
        for i, reg in enumerate(registered):
            expected |= {(i, k) for k in range(1, math.floor(stop_at - MARGIN - reg) + 1)}
        for index, _, at in starts:
            # Due one period apart from registration; a run is due at the
            # last such point before it started.
            k = math.floor(at - registered[index])
            runs.append((index, k))
            lateness.append((at - registered[index] - k) * 1000)
    counts = Counter(runs)
    ran = {run for run in counts if run in expected}
    duplicates = sum(n - 1 for n in counts.values() if n > 1)
    return {
        "label": label,
        "replicas": len(reports),
        "expected": len(expected),
        "ran": len(ran),
        "runs": len(runs),
        "duplicates": duplicates,
        "p50": percentile(lateness, 0.50),
        "p99": percentile(lateness, 0.99),
        "coalesced": sum(r["coalesced"] for r in reports),
        "errors": sum(r["errors"] for r in reports),
        "claims": engine_claims,
        "load": os.getloadavg()[0],
    }


def claims_in_engine(server, prefix):
    if isinstance(server, PostgresServer):
        import psycopg

        with psycopg.connect(server.url, autocommit=True) as conn:
            return conn.execute("SELECT count(*) FROM brisklet_claims WHERE job_key LIKE %s",
                                (prefix + "-%",)).fetchone()[0]
    import redis

    client = redis.Redis.from_url(server.url)
    try:
        return sum(1 for _ in client.scan_iter(match=f"brisklet:claim:{prefix}-*", count=10000))
    finally:
        client.close()


# --------------------------------------------------------------------------


def versions():
    import brisklet
    import psycopg
    import redis

    return (f"brisklet {brisklet.__version__}, psycopg {psycopg.__version__} "
            f"(libpq {psycopg.pq.version()}), redis-py {redis.__version__}")


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--replicas", type=int, default=3)
    parser.add_argument("--workers", type=int, default=4, help="max_workers of each scheduler")
    parser.add_argument("--ticks", type=int, default=1000, help="ticks measured in (a)")
    parser.add_argument("--fsync", choices=("on", "off"), default="on",
                        help="PostgreSQL durability (default on, as deployed)")
    parser.add_argument("--replica", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.replica:
        return replica(json.loads(args.replica))

    import tempfile

    bindir, redis_binary = postgres_bindir(), redis_server_binary()
    if not bindir or not redis_binary:
        raise SystemExit("needs PostgreSQL and Redis server binaries")
    servers = {"PostgreSQL": PostgresServer(bindir, durable=args.fsync == "on"),
               "Redis": RedisServer(redis_binary)}
    workdir = Path(tempfile.mkdtemp(prefix="brisklet-bench-"))
    try:
        for server in servers.values():
            server.start()
        print("brisklet cluster mode: cost per tick, and 1,000 jobs every second across replicas")
        print(f"  when:     {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
        print(f"  machine:  {platform.machine()}, {os.cpu_count()} cores, load average {load()} at start")
        print(f"  python:   {platform.python_implementation()} {platform.python_version()}; {versions()}")
        for name, server in servers.items():
            extra = ""
            if isinstance(server, PostgresServer):
                extra = " (fsync on, synchronous_commit on)" if server.durable else " (fsync off)"
            print(f"  server:   {server.version()} on 127.0.0.1:{server.port}{extra}")
        print()
        print(f"(a) per tick, one thread, {args.ticks} ticks, µs: winner = claim + lease + release, "
              f"loser = claim")
        print(f"{'engine':12} {'winner p50':>11} {'p99':>8} {'loser p50':>10} {'p99':>8}")
        for name, server in servers.items():
            won, lost = tick_cost(server.url, args.ticks)
            print(f"{name:12} {statistics.median(won):>11.0f} {percentile(won, 0.99):>8.0f} "
                  f"{statistics.median(lost):>10.0f} {percentile(lost, 0.99):>8.0f}", flush=True)
        print()

        rows = []
        reports, _, stop_at = fleet(None, 1, args.jobs, args.seconds, args.workers, workdir)
        rows.append(summarize("no cluster", reports, stop_at, False, None))
        for name, server in servers.items():
            reports, prefix, stop_at = fleet(server.url, args.replicas, args.jobs, args.seconds,
                                             args.workers, workdir)
            rows.append(summarize(name, reports, stop_at, True, claims_in_engine(server, prefix)))

        print(f"(b) {args.jobs} jobs every 1s for {args.seconds:g} s, max_workers={args.workers}; "
              f"lateness in ms after the tick's due time")
        print(f"  ticks run/due: distinct ticks run, of those due while every replica ran and "
              f"{MARGIN:g} s or more before the stop; 'all runs' and the engine's claims count "
              f"every tick; load: 1-minute load average after the row")
        print(f"{'engine':12} {'replicas':>8} {'ticks run/due':>15} {'dups':>5} {'p50 ms':>7} "
              f"{'p99 ms':>7} {'coalesced':>9} {'errors':>6} {'all runs':>8} {'claims':>7} {'load':>5}")
        for r in rows:
            claims = "-" if r["claims"] is None else str(r["claims"])
            print(f"{r['label']:12} {r['replicas']:>8} {r['ran']:>7}/{r['expected']:<7} "
                  f"{r['duplicates']:>5} {r['p50']:>7.1f} {r['p99']:>7.1f} {r['coalesced']:>9} "
                  f"{r['errors']:>6} {r['runs']:>8} {claims:>7} {r['load']:>5.2f}")
        print(f"\n  load average at end: {load()}")
    finally:
        for server in servers.values():
            server.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
