"""Dispatch lateness and CPU cost: brisklet against APScheduler 3.x.

Each workload registers N jobs that run every second with a trivial callable
and lets them fire for a fixed time. For every execution the callable records
when it started; lateness is that time minus the execution's ideal time on
the job's own one-second grid (anchored where the job was registered): the
latest tick due no more than 50 ms after the start, so lateness reads from
-50 ms to 950 ms, and a run later than that counts as its next tick's. Each
scheduler runs in a fresh subprocess so that its CPU time is its own; CPU/s
is that time per second of wall time from start to stopped.

    python bench/lateness.py                 # 1,000 and 10,000 jobs, 10 s each
    python bench/lateness.py --jobs 10000 --seconds 5 --repeat 1
    python bench/lateness.py --jobs 10000 --per-tick    # 10,000 jobs, tick by tick

With --per-tick, each tick (the k-th run of every job) also gets its own p99
across the jobs, and the table shows the median of those p99s over the ticks
in the window and the worst of them: a figure for a typical second rather
than for the whole run.

Each configuration runs --repeat times and the run with the median p99 is
shown; the machine's own wake-up noise is measured first, for scale.

APScheduler is only needed here: `make bench-lateness` installs it into the
benchmark's own virtual environment.
"""

import argparse
import gc
import json
import math
import subprocess
import sys
import time

PERIOD = 1.0
# Runs last this much longer than the window whose ticks are counted, so
# that a tick near the end still counts as executed however late it reads.
GRACE = 1.0
# A start is taken for the latest tick due at most this long after it: a run
# slightly early (another clock, a rounded wait) counts as on time, a run up
# to PERIOD - EARLY late still counts as late, not as an early next tick.
EARLY = 0.05


def trivial_jobs(n):
    """n callables that each record when they start, per job."""
    times = [[] for _ in range(n)]
    monotonic = time.monotonic

    def make(i):
        append = times[i].append

        def job():
            append(monotonic())  # a float: no work for the garbage collector
        return job

    return times, [make(i) for i in range(n)]


def run_jobs(n, seconds, register, start, stop):
    """Registers n jobs, runs them for `seconds` (+ GRACE), stops; returns
    (registration times, start times per job, CPU seconds, start time, wall
    seconds from start to stopped, over which the CPU seconds were spent)."""
    times, jobs = trivial_jobs(n)
    anchors = []
    for job in jobs:
        anchors.append(time.monotonic())
        register(job)
    gc.freeze()  # the jobs are permanent: keep collections cheap for both
    cpu0, wall0 = time.process_time(), time.monotonic()
    start()
    began = time.monotonic()
    time.sleep(seconds + GRACE)
    stop()
    return anchors, times, time.process_time() - cpu0, began, time.monotonic() - wall0


def child_brisklet(n, seconds, workers):
    import brisklet

    s = brisklet.Scheduler(max_workers=workers)
    return run_jobs(n, seconds, lambda job: s.every("1s", job), s.start_background,
                    s.shutdown)


def child_apscheduler(n, seconds, workers):
    from apscheduler.executors.pool import ThreadPoolExecutor
    from apscheduler.schedulers.background import BackgroundScheduler

    s = BackgroundScheduler(executors={"default": ThreadPoolExecutor(workers)})
    return run_jobs(n, seconds, lambda job: s.add_job(job, "interval", seconds=PERIOD),
                    s.start, lambda: s.shutdown(wait=True))


def tick_of(anchor, t):
    """The tick (1, 2, ...) on the grid anchored at `anchor` that a start at
    t is taken for, and that tick's ideal time."""
    k = max(1, math.floor((t - anchor + EARLY) / PERIOD))
    return k, anchor + k * PERIOD


def percentile(ordered, p):
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def summarise(anchors, times, cpu, start, seconds):
    # Only ticks whose ideal time lies inside the window count, executed or
    # expected; lateness is taken over those.
    end = start + seconds
    late = []
    by_tick = {}
    for i, t in ((i, t) for i, ts in enumerate(times) for t in ts):
        k, ideal = tick_of(anchors[i], t)
        if ideal <= end:
            late.append(t - ideal)
            by_tick.setdefault(k, []).append(t - ideal)
    late.sort()
    # Per tick (the k-th run of every job) the p99 across the jobs, then the
    # median over the ticks: one slow tick moves it no more than one fast one.
    tick_p99 = sorted(percentile(sorted(v), 0.99) * 1000 for v in by_tick.values())

    def pct(p):
        return percentile(late, p) * 1000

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
        "ticks": len(tick_p99),
        "tick_p99_median_ms": percentile(tick_p99, 0.5),
        "tick_p99_max_ms": tick_p99[-1] if tick_p99 else float("nan"),
    }


def child_floor(seconds):
    """The machine's own wake-up noise: overshoot of 1 ms sleeps, in ms."""
    over = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.monotonic()
        time.sleep(0.001)
        over.append((time.monotonic() - t - 0.001) * 1000)
    over.sort()
    return {"p50_ms": over[len(over) // 2], "p99_ms": over[int(0.99 * len(over))],
            "max_ms": over[-1]}


def run_child(which, n, seconds, workers):
    out = subprocess.run(
        [sys.executable, __file__, "--child", which, "--jobs", str(n),
         "--seconds", str(seconds), "--workers", str(workers)],
        check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", choices=["brisklet", "apscheduler", "floor"])
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs per scheduler and size; the run with the median p99 is shown")
    ap.add_argument("--jobs", type=int, nargs="*", default=[1000, 10000])
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--per-tick", action="store_true",
                    help="also show, per tick, the p99 across the jobs: its median over "
                         "the ticks and its worst tick")
    args = ap.parse_args()

    if args.child == "floor":
        print(json.dumps(child_floor(args.seconds)))
        return
    if args.child:
        fn = child_brisklet if args.child == "brisklet" else child_apscheduler
        n = args.jobs[0]
        anchors, times, cpu, start, wall = fn(n, args.seconds, args.workers)
        result = summarise(anchors, times, cpu, start, args.seconds)
        result["wall_s"] = wall
        result["cpu_per_s"] = cpu / wall
        print(json.dumps(result))
        return

    per_tick = (f" {'tick p99 med':>12} {'tick p99 max':>12}" if args.per_tick else "")
    print(f"{'jobs':>6} {'scheduler':<12} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} "
          f"{'executed':>9} {'expected':>9} {'CPU s':>7} {'CPU/s':>7} {'register ms':>11}"
          + per_tick)
    floor = run_child("floor", 0, args.seconds, 0)
    print(f"machine floor, overshoot of 1 ms sleeps: p50 {floor['p50_ms']:.2f} ms, "
          f"p99 {floor['p99_ms']:.2f} ms, max {floor['max_ms']:.2f} ms")
    for n in args.jobs:
        results = {}
        for which in ("apscheduler", "brisklet"):
            runs = sorted((run_child(which, n, args.seconds, args.workers)
                           for _ in range(args.repeat)), key=lambda r: r["p99_ms"])
            r = runs[len(runs) // 2]
            results[which] = r
            print(f"{n:>6} {which:<12} {r['p50_ms']:>8.2f} {r['p99_ms']:>8.2f} "
                  f"{r['max_ms']:>8.2f} {r['executions']:>9} {r['expected']:>9} "
                  f"{r['cpu_s']:>7.2f} {r['cpu_per_s']:>7.3f} {r['register_ms']:>11.1f}"
                  + (f" {r['tick_p99_median_ms']:>12.2f} {r['tick_p99_max_ms']:>12.2f}"
                     if args.per_tick else ""),
                  flush=True)
        a, b = results["apscheduler"], results["brisklet"]
        print(f"{n:>6} ratio brisklet/apscheduler: p99 {b['p99_ms'] / a['p99_ms']:.3f}, "
              f"CPU {b['cpu_s'] / a['cpu_s']:.3f}"
              + (f" (goal <= 0.25); brisklet's median of per-tick p99s "
                 f"{b['tick_p99_median_ms']:.2f} ms over {b['ticks']} ticks (goal <= 8 ms)"
                 if args.per_tick else ""))


if __name__ == "__main__":
    main()
