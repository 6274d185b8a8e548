"""Dispatch lateness and CPU cost: brisklet against APScheduler 3.x.

Each workload registers N jobs that run every second with a trivial callable
and lets them fire for a fixed time. For every execution the callable records
when it started; lateness is that time minus the execution's ideal time on
the job's own one-second grid (anchored where the job was registered). Each
scheduler runs in a fresh subprocess so that its CPU time is its own.

    python bench/lateness.py                 # 1,000 and 10,000 jobs, 10 s each
    python bench/lateness.py --jobs 10000 --seconds 5

APScheduler is only needed here: `make bench-lateness` installs it into the
benchmark's own virtual environment.
"""

import argparse
import json
import subprocess
import sys
import time

PERIOD = 1.0
# Runs last this much longer than the window whose ticks are counted, so
# that a late tick near the end still counts as executed.
GRACE = 0.5


def child_brisklet(n, seconds, workers):
    import brisklet

    s = brisklet.Scheduler(max_workers=workers)
    records = []
    append = records.append
    monotonic = time.monotonic
    anchors = []

    def make(i):
        def job():
            append((i, monotonic()))
        return job

    for i in range(n):
        anchors.append(monotonic())
        s.every("1s", make(i))
    cpu0 = time.process_time()
    s.start_background()
    start = time.monotonic()
    time.sleep(seconds + GRACE)
    s.shutdown()
    return anchors, records, time.process_time() - cpu0, start


def child_apscheduler(n, seconds, workers):
    from apscheduler.executors.pool import ThreadPoolExecutor
    from apscheduler.schedulers.background import BackgroundScheduler

    s = BackgroundScheduler(executors={"default": ThreadPoolExecutor(workers)})
    records = []
    append = records.append
    monotonic = time.monotonic
    anchors = []

    def make(i):
        def job():
            append((i, monotonic()))
        return job

    for i in range(n):
        anchors.append(monotonic())
        s.add_job(make(i), "interval", seconds=PERIOD)
    cpu0 = time.process_time()
    s.start()
    start = time.monotonic()
    time.sleep(seconds + GRACE)
    s.shutdown(wait=True)
    return anchors, records, time.process_time() - cpu0, start


def summarise(anchors, records, cpu, start, seconds):
    # Only ticks whose ideal time lies inside the window count, executed or
    # expected; lateness is taken over those.
    end = start + seconds
    late = []
    for i, t in records:
        k = max(1, round((t - anchors[i]) / PERIOD))
        ideal = anchors[i] + k * PERIOD
        if ideal <= end:
            late.append(t - ideal)
    late.sort()

    def pct(p):
        if not late:
            return float("nan")
        return late[min(len(late) - 1, int(p * len(late)))] * 1000

    expected = sum(int((end - a) // PERIOD) for a in anchors)
    return {
        "p50_ms": pct(0.50),
        "p99_ms": pct(0.99),
        "max_ms": late[-1] * 1000 if late else float("nan"),
        "executions": len(late),
        "expected": expected,
        "cpu_s": cpu,
        # How long registration took: the spread of the jobs' due times.
        "register_ms": (anchors[-1] - anchors[0]) * 1000,
    }


def run_child(which, n, seconds, workers):
    out = subprocess.run(
        [sys.executable, __file__, "--child", which, "--jobs", str(n),
         "--seconds", str(seconds), "--workers", str(workers)],
        check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", choices=["brisklet", "apscheduler"])
    ap.add_argument("--jobs", type=int, nargs="*", default=[1000, 10000])
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--workers", type=int, default=4)
    args = ap.parse_args()

    if args.child:
        fn = child_brisklet if args.child == "brisklet" else child_apscheduler
        n = args.jobs[0]
        anchors, records, cpu, start = fn(n, args.seconds, args.workers)
        result = summarise(anchors, records, cpu, start, args.seconds)
        print(json.dumps(result))
        return

    print(f"{'jobs':>6} {'scheduler':<12} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} "
          f"{'executed':>9} {'expected':>9} {'CPU s':>7} {'register ms':>11}")
    for n in args.jobs:
        results = {}
        for which in ("apscheduler", "brisklet"):
            r = run_child(which, n, args.seconds, args.workers)
            results[which] = r
            print(f"{n:>6} {which:<12} {r['p50_ms']:>8.2f} {r['p99_ms']:>8.2f} "
                  f"{r['max_ms']:>8.2f} {r['executions']:>9} {r['expected']:>9} "
                  f"{r['cpu_s']:>7.2f} {r['register_ms']:>11.1f}", flush=True)
        a, b = results["apscheduler"], results["brisklet"]
        print(f"{n:>6} ratio brisklet/apscheduler: p99 {b['p99_ms'] / a['p99_ms']:.3f}, "
              f"CPU {b['cpu_s'] / a['cpu_s']:.3f}")


if __name__ == "__main__":
    main()
