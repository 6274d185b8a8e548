"""What cluster mode costs: replicas sharing PostgreSQL or Redis, against one process.

    python bench/cluster_replicas.py [--jobs 1000] [--seconds 10] [--replicas 3]
                                     [--engines postgresql,redis] [--no-outage]
                                     [--outages 20x2,1000x1] [--down 3.5] [--after 20]
                                     [--fsync on|off]

Needs the brisklet wheel installed (the native module), psycopg 3 and
redis-py, and PostgreSQL and Redis server binaries: it starts throw-away
servers on loopback, as the cluster tests do. `make bench-cluster` runs it
twice: as above, and with --jobs 10000 --no-outage.

(a) JOBS jobs every second for SECONDS seconds: first in one process without
    cluster=, then in REPLICAS replica processes sharing each engine. Each
    replica's store is wrapped to note, per key, the ticks whose claim it won;
    a callback takes the smallest won tick of its key that is due by now, and
    records it with time.time() at its start. Without cluster= the tick is
    the due second, one period apart from registration. The table gives the
    ticks run against those due, the (key, tick) pairs run more than once
    (must be 0), lateness after the due second, and the coordinator's round
    trips to the store per replica per second.
(b) Outages: REPLICAS replicas with N jobs every P seconds (--outages NxP,...),
    the engine stopped for --down seconds and started again on the same port
    and data, the replicas shut down --after seconds later. The table gives the
    duplicates (must be 0), the ticks lost against those due while the engine
    was down, unclaimed_count and error_count summed over the replicas'
    list_jobs(), and what each replica wrote to standard error (logging at
    INFO, so that the brisklet.cluster lines are there).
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

MARGIN = 0.75  # s: ticks due this close to the stop are not counted as due
EARLY = 0.05  # s: a won tick this far ahead of the clock is the one being run


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else math.nan


# --------------------------------------------------------------------------
# A replica: this file run with --replica CONFIG


class WonTicks:
    """A batch store that delegates to another and notes the ticks it won.

    The coordinator claims ahead of the due time on its own thread, so the
    worker that runs a tick cannot be told which one it is: the callback
    takes the smallest won tick of its key that is due by now.
    """

    def __init__(self, store):
        self.store = store
        self.description = store.description
        self._lock = threading.Lock()
        self.won: dict[str, list[int]] = {}
        self.calls: Counter[str] = Counter()
        self.claim_batches: list[int] = []
        self.claim_ms: list[float] = []
        self.claim_lead: list[float] = []  # s from the call to the batch's first tick
        # Claims sent after their tick was due, and those of them won.
        self.late_sent = self.late_won = 0

    @property
    def timeout(self):
        return getattr(self.store, "timeout", 3.0)

    def claim_many(self, ticks, ttl):
        self.calls["claim_many"] += 1
        began, wall = time.perf_counter(), time.time()
        answers = self.store.claim_many(ticks, ttl)
        if ticks:
            self.claim_lead.append(min(tick for _, tick, _ in ticks) - wall)
        self.claim_ms.append((time.perf_counter() - began) * 1000)
        self.claim_batches.append(len(ticks))
        with self._lock:
            for (key, tick, _limit), (won, _slot) in zip(ticks, answers):
                if tick < wall:
                    self.late_sent += 1
                    self.late_won += won
                if won:
                    self.won.setdefault(key, []).append(tick)
        return answers

    def take(self, key):
        """The smallest won tick of ``key`` due by now, or None; it is taken once."""
        now = time.time() + EARLY
        with self._lock:
            ticks = self.won.get(key)
            if not ticks:
                return None
            best = min(ticks)
            if best > now:
                return None
            ticks.remove(best)
            return best

    def left(self, by):
        """Won ticks due by ``by`` that no run took."""
        with self._lock:
            return sum(1 for ticks in self.won.values() for tick in ticks if tick <= by)

    def acquire_many(self, wants, ttl):
        self.calls["acquire_many"] += 1
        return self.store.acquire_many(wants, ttl)

    def renew_many(self, leases, ttl):
        self.calls["renew_many"] += 1
        return self.store.renew_many(leases, ttl)

    def release_many(self, leases):
        self.calls["release_many"] += 1
        return self.store.release_many(leases)

    def close(self):
        self.store.close()


def replica(config):
    import logging

    import brisklet
    from brisklet import cluster

    # The level a deployment would run at: the cluster logger's WARNING and
    # INFO lines land on standard error, which the parent counts.
    logging.basicConfig(level=logging.INFO)

    runs = []  # (job index, tick or None, start time); list.append is atomic
    store = coordinator = None
    if config["url"]:
        store = WonTicks(cluster.connect(config["url"]))
        coordinator = cluster.Coordinator(store)
        scheduler = brisklet.Scheduler(max_workers=config["workers"], cluster=coordinator)
    else:
        scheduler = brisklet.Scheduler(max_workers=config["workers"])

    def job(index, key):
        if store is None:
            def call():
                runs.append((index, None, time.time()))
        else:
            def call():
                at = time.time()
                runs.append((index, store.take(key), at))
        return call

    print("ready", flush=True)
    time.sleep(max(0.0, config["register_at"] - time.time()))
    registered = []
    for i in range(config["jobs"]):
        key = f"{config['prefix']}-{i}"
        registered.append(time.time())
        scheduler.every(f"{config['period']}s", job(i, key), key=key)
    scheduler.start_background()
    started = time.time()
    time.sleep(max(0.0, config["stop_at"] - time.time()))
    stopped = time.time()
    trips_at_stop = coordinator.round_trips if coordinator is not None else 0
    scheduler.shutdown()
    jobs = scheduler.list_jobs()
    if coordinator is not None:
        coordinator.close()
    with open(config["out"], "w") as out:
        json.dump({
            "pid": os.getpid(),
            "registered": registered,
            "started": started,
            "stopped": stopped,
            "runs": runs,
            "round_trips": trips_at_stop,
            "calls": dict(store.calls) if store else {},
            "claim_batches": store.claim_batches if store else [],
            "claim_ms": store.claim_ms if store else [],
            "claim_lead": store.claim_lead if store else [],
            "late": [store.late_sent, store.late_won] if store else [0, 0],
            "won_not_run": store.left(stopped - 1) if store else 0,
            "coalesced": sum(j["coalesced_count"] for j in jobs),
            "errors": sum(j["error_count"] for j in jobs),
            "elsewhere": sum(j.get("claimed_elsewhere_count", 0) for j in jobs),
            "unclaimed": sum(j.get("unclaimed_count", 0) for j in jobs),
        }, out)


# --------------------------------------------------------------------------
# The parent


def fleet(url, replicas, jobs, period, seconds, workers, workdir, during=None):
    """Runs the replicas; ``during(register_at)`` runs meanwhile (the outage).
    Returns their reports, each with its standard error's lines."""
    prefix = f"bench-{uuid.uuid4().hex[:8]}"
    register_at = math.floor(time.time()) + 3.25  # after the imports
    stop_at = register_at + seconds
    procs, outs, errs = [], [], []
    for n in range(replicas):
        out = workdir / f"{prefix}-{n}.json"
        err = workdir / f"{prefix}-{n}.err"
        config = {"url": url, "jobs": jobs, "period": period, "workers": workers,
                  "prefix": prefix, "register_at": register_at, "stop_at": stop_at,
                  "out": str(out)}
        with open(err, "wb") as stderr:
            procs.append(subprocess.Popen(
                [sys.executable, __file__, "--replica", json.dumps(config)],
                stdout=subprocess.PIPE, stderr=stderr))
        outs.append(out)
        errs.append(err)
    for proc in procs:
        assert proc.stdout.readline().strip() == b"ready"
    window = during(register_at) if during else None
    for proc, err in zip(procs, errs):
        proc.wait(seconds + 120)
        proc.stdout.close()
        if proc.returncode != 0:
            sys.stderr.write(err.read_text(errors="replace")[-3000:])
            raise SystemExit(f"replica exited {proc.returncode}")
    reports = []
    for out, err in zip(outs, errs):
        report = json.loads(out.read_text())
        lines = err.read_text(errors="replace").splitlines()
        report["stderr"] = len(lines)
        report["stderr_cluster"] = sum(1 for line in lines if line.split(":", 2)[1:2] == ["brisklet.cluster"])
        report["stderr_sample"] = lines[:6]
        reports.append(report)
    return reports, stop_at, window


def summarize(label, reports, stop_at, period, clustered):
    starts = [r for report in reports for r in report["runs"]]
    lateness, runs = [], []
    unknown = 0
    if clustered:
        # Ticks every replica was there for, from its start to the stop.
        first = math.floor(max(report["started"] for report in reports)) + 1
        due = [t for t in range(first, math.floor(stop_at - MARGIN) + 1) if t % period == 0]
        for index, tick, at in starts:
            if tick is None:
                unknown += 1
                continue
            runs.append((index, tick))
            lateness.append((at - tick) * 1000)
        jobs = len(reports[0]["registered"])
        expected = {(i, t) for i in range(jobs) for t in due}
    else:
        (report,) = reports
        registered = report["registered"]
        expected = set()
        for i, reg in enumerate(registered):
            expected |= {(i, k) for k in range(1, math.floor((stop_at - MARGIN - reg) / period) + 1)}
        for index, _, at in starts:
            # Due one period apart from registration; a run is due at the
            # last such point before it started.
            k = math.floor((at - registered[index]) / period)
            runs.append((index, k))
            lateness.append((at - registered[index] - k * period) * 1000)
    counts = Counter(runs)
    ran = {run for run in counts if run in expected}
    seconds = [report["stopped"] - report["started"] for report in reports]
    trips = [report["round_trips"] / s for report, s in zip(reports, seconds)]
    batches = [n for report in reports for n in report["claim_batches"]]
    claim_ms = [ms for report in reports for ms in report["claim_ms"]]
    lead = [s * 1000 for report in reports for s in report["claim_lead"]]
    return {
        "label": label,
        "replicas": len(reports),
        "expected": len(expected),
        "ran": len(ran),
        "missing": len(expected - ran),
        "runs": len(starts),
        "unknown": unknown,
        "duplicates": sum(n - 1 for n in counts.values() if n > 1),
        "p50": percentile(lateness, 0.50),
        "p99": percentile(lateness, 0.99),
        "max": max(lateness, default=math.nan),
        "trips": statistics.fmean(trips) if clustered else None,
        "trips_max": max(trips) if clustered else None,
        "calls": sum((Counter(report["calls"]) for report in reports), Counter()),
        "batch_mean": statistics.fmean(batches) if batches else None,
        "claim_p50": percentile(claim_ms, 0.5),
        "claim_max": max(claim_ms, default=math.nan),
        "lead_p50": percentile(lead, 0.5),
        "lead_min": min(lead, default=math.nan),
        "late_sent": sum(report["late"][0] for report in reports),
        "late_won": sum(report["late"][1] for report in reports),
        "won_not_run": sum(report["won_not_run"] for report in reports),
        "coalesced": sum(report["coalesced"] for report in reports),
        "errors": sum(report["errors"] for report in reports),
        "unclaimed": sum(report["unclaimed"] for report in reports),
        "stderr": [report["stderr"] for report in reports],
        "stderr_cluster": [report["stderr_cluster"] for report in reports],
        "sample": reports[0]["stderr_sample"],
        "due": due if clustered else None,
        "ran_ticks": ran,
        "load": os.getloadavg()[0],
    }


def outage(server, down_after, down_for):
    """Stops ``server`` ``down_after`` seconds after the replicas register, for
    ``down_for`` seconds; returns (stopped, answering again) by the wall clock."""
    def run(register_at):
        time.sleep(max(0.0, register_at + down_after - time.time()))
        server.stop()
        stopped = time.time()
        time.sleep(max(0.0, stopped + down_for - time.time()))
        server.start()
        return stopped, time.time()
    return run


# --------------------------------------------------------------------------


def versions():
    import brisklet
    import psycopg
    import redis

    return (f"brisklet {brisklet.__version__}, psycopg {psycopg.__version__} "
            f"(libpq {psycopg.pq.version()}), redis-py {redis.__version__}")


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def ms(value):
    return "-" if value is None or math.isnan(value) else f"{value:.1f}"


def print_fleet_table(rows, args):
    print(f"(a) {args.jobs} jobs every 1 s for {args.seconds:g} s, max_workers={args.workers}; "
          f"lateness in ms after the tick's due second")
    print(f"  ticks run/due: distinct (job, tick) run, of those due while every replica ran and "
          f"{MARGIN:g} s or more before the stop; dups: (job, tick) run more than once; "
          f"trips/s: store round trips per replica per second (mean, max); load: 1-minute "
          f"load average after the row")
    print(f"{'engine':12} {'repl':>4} {'ticks run/due':>17} {'dups':>5} {'missing':>7} {'p50 ms':>7} "
          f"{'p99 ms':>7} {'max ms':>8} {'trips/s':>12} {'errors':>6} {'stderr':>6} {'load':>5}")
    for r in rows:
        trips = "-" if r["trips"] is None else f"{r['trips']:.1f} ({r['trips_max']:.1f})"
        print(f"{r['label']:12} {r['replicas']:>4} {r['ran']:>8}/{r['expected']:<8} "
              f"{r['duplicates']:>5} {r['missing']:>7} {ms(r['p50']):>7} {ms(r['p99']):>7} "
              f"{ms(r['max']):>8} {trips:>12} {r['errors']:>6} {sum(r['stderr']):>6} {r['load']:>5.2f}")
    print()
    print("  per engine, all replicas: store calls by kind, ticks per claim_many, claim_many ms "
          "p50/max, how long before its first tick a claim_many was sent (ms, p50/min), runs without a won tick, won ticks never run, coalesced, unclaimed")
    for r in rows:
        if r["trips"] is None:
            continue
        calls = ", ".join(f"{k} {v}" for k, v in sorted(r["calls"].items()))
        print(f"  {r['label']:10} {calls}; {r['batch_mean']:.0f} ticks/claim; "
              f"{ms(r['claim_p50'])}/{ms(r['claim_max'])} ms; sent {ms(r['lead_p50'])}/{ms(r['lead_min'])} ms "
              f"ahead; {r['unknown']} untold, "
              f"{r['won_not_run']} won not run, {r['coalesced']} coalesced, "
              f"{r['unclaimed']} unclaimed")
    print(flush=True)


def print_outage_table(rows):
    print("(b) outages: the engine stopped and started again on the same port and data")
    print("  lost: ticks due from the replicas' start to the stop that ran nowhere; 'due while "
          "down': ticks due from the engine's stop to the moment it answered again; 'lost once "
          "back': lost ticks due after that; coalesced: the replicas' coalesced_count; runs: every "
          "callback, counted or not; untold: runs without a won tick; won,not run: "
          "won ticks due before the stop that no run took; late sent/won: claims sent after "
          "their tick was due, and of them won; stderr: "
          "lines per replica (of them brisklet.cluster)")
    print(f"{'engine':12} {'jobs':>10} {'down s':>6} {'run/due':>11} {'dups':>5} {'lost':>5} "
          f"{'due while down':>14} {'lost once back':>14} {'unclaimed':>9} {'errors':>6} {'untold':>6} {'won,not run':>11}  stderr per replica")
    for r in rows:
        stderr = ", ".join(f"{n} ({c})" for n, c in zip(r["stderr"], r["stderr_cluster"]))
        print(f"{r['label']:12} {r['workload']:>10} {r['down']:>6.1f} "
              f"{r['ran']:>5}/{r['expected']:<5} {r['duplicates']:>5} {r['missing']:>5} "
              f"{r['due_down']:>14} {r['lost_after']:>14} {r['unclaimed']:>9} {r['coalesced']:>9} {r['errors']:>6} "
              f"{r['runs']:>6} {r['unknown']:>6} "
              f"{r['won_not_run']:>11} {r['late_sent']:>6}/{r['late_won']:<6}  {stderr}")
    print()
    for r in rows:
        print(f"  {r['label']} {r['workload']}: lost ticks' due seconds, relative to the stop: "
              f"{r['lost_seconds']}; replica 0's standard error:")
        for line in r["sample"]:
            print(f"    {line[:160]}")
    print(flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--replicas", type=int, default=3)
    parser.add_argument("--workers", type=int, default=4, help="max_workers of each scheduler")
    parser.add_argument("--engines", default="postgresql,redis")
    parser.add_argument("--no-outage", action="store_true", help="skip (b)")
    parser.add_argument("--outages", default="20x2,1000x1",
                        help="outage workloads, JOBSxPERIOD (seconds), comma-separated")
    parser.add_argument("--down", type=float, default=3.5, help="seconds the engine is stopped")
    parser.add_argument("--after", type=float, default=20.0,
                        help="seconds the replicas run on after the engine is back (default 20, "
                             "longer than the default lease_ttl of 15 s)")
    parser.add_argument("--fsync", choices=("on", "off"), default="on",
                        help="PostgreSQL durability (default on, as deployed)")
    parser.add_argument("--replica", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.replica:
        return replica(json.loads(args.replica))

    import tempfile

    engines = [e.strip().lower() for e in args.engines.split(",") if e.strip()]
    bindir, redis_binary = postgres_bindir(), redis_server_binary()
    servers = {}
    if "postgresql" in engines:
        if not bindir:
            raise SystemExit("needs the PostgreSQL server binaries")
        servers["PostgreSQL"] = PostgresServer(bindir, durable=args.fsync == "on")
    if "redis" in engines:
        if not redis_binary:
            raise SystemExit("needs redis-server")
        servers["Redis"] = RedisServer(redis_binary)
    workdir = Path(tempfile.mkdtemp(prefix="brisklet-bench-"))
    try:
        for server in servers.values():
            server.start()
        print(f"brisklet cluster mode: {args.replicas} replicas, {args.jobs} jobs every second, "
              f"against one process without cluster=")
        print(f"  when:     {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
        print(f"  machine:  {platform.machine()}, {os.cpu_count()} cores, load average {load()} at start")
        print(f"  python:   {platform.python_implementation()} {platform.python_version()}; {versions()}")
        for name, server in servers.items():
            extra = ""
            if isinstance(server, PostgresServer):
                extra = " (fsync on, synchronous_commit on)" if server.durable else " (fsync off)"
            print(f"  server:   {server.version()} on 127.0.0.1:{server.port}{extra}")
        print(flush=True)

        rows = []
        reports, stop_at, _ = fleet(None, 1, args.jobs, 1, args.seconds, args.workers, workdir)
        rows.append(summarize("no cluster", reports, stop_at, 1, False))
        for name, server in servers.items():
            reports, stop_at, _ = fleet(server.url, args.replicas, args.jobs, 1, args.seconds,
                                        args.workers, workdir)
            rows.append(summarize(name, reports, stop_at, 1, True))
        print_fleet_table(rows, args)

        if not args.no_outage:
            outages = []
            for shape in args.outages.split(","):
                jobs, _, period = shape.strip().partition("x")
                outages.append((int(jobs), int(period)))
            rows = []
            for jobs, period in outages:
                for name, server in servers.items():
                    down_after = 4.0
                    seconds = down_after + args.down + args.after
                    reports, stop_at, (stopped, back) = fleet(
                        server.url, args.replicas, jobs, period, seconds, args.workers, workdir,
                        during=outage(server, down_after, args.down))
                    row = summarize(name, reports, stop_at, period, True)
                    row["workload"] = f"{jobs}×{period}s"
                    row["down"] = back - stopped
                    down_ticks = [t for t in row["due"] if stopped <= t <= back]
                    row["due_down"] = jobs * len(down_ticks)
                    lost = Counter(t for t in row["due"] for i in range(jobs)
                                   if (i, t) not in row["ran_ticks"])
                    row["lost_after"] = sum(n for t, n in lost.items() if t > back)
                    row["last_lost"] = max(lost, default=None)
                    row["lost_seconds"] = ", ".join(
                        f"{t - stopped:+.1f} s: {n}" for t, n in sorted(lost.items())) or "none"
                    rows.append(row)
            print_outage_table(rows)
        print(f"  load average at end: {load()}")
    finally:
        for server in servers.values():
            server.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
