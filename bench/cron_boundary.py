"""A minute boundary with N cron jobs due: brisklet against APScheduler 3.x.

The workload: N jobs (10,000 by default) with the cron expression
`* * * * *`, all due at the same minute boundary. Each job body records the
wall-clock time it starts; the table shows, relative to the boundary, when
the first and the last job body of that boundary started (ms), with the
median and p99 between them, and how many of the N ran at all by the end of
the wait. CPU is the process's CPU seconds (every thread) from half a second
before the boundary until the last job started (or the wait ended). Each
configuration runs in a fresh subprocess, which registers the jobs, starts
the scheduler and then waits for the next minute boundary at least --margin
seconds away: up to a minute per run, which it says on standard error.

Configurations:

  apscheduler   APScheduler 3.x BackgroundScheduler, its default executors,
                the jobs added with CronTrigger.from_crontab("* * * * *")
                (its default misfire grace time of 1 s: a run due longer ago
                is skipped, and shows as a job that did not run)
  brisklet      brisklet, max_workers=4, cron("* * * * *", job)

    python bench/cron_boundary.py --jobs 1000   # a quick look (still up to 2 minutes)
    python bench/cron_boundary.py               # 10,000 jobs, one boundary each

`make bench-load` runs it in .venv-bench, which has APScheduler 3.x;
--python runs the children on another interpreter.
"""

import argparse
import json
import logging
import math
import sys
import time

import harness
from lateness import percentile

CONFIGS = ("apscheduler", "brisklet")
# After the boundary, the wait ends once every job ran, after this long with
# no job starting at all (runs that were skipped never come), or at --timeout.
QUIET_S = 3.0


def cron_jobs(n):
    starts = [[] for _ in range(n)]
    clock = time.time  # cron is about the wall clock

    def make(i):
        append = starts[i].append

        def job():
            append(clock())
        return job

    return starts, [make(i) for i in range(n)]


def scheduler(which, workers):
    """(register(job), start, stop) for one configuration."""
    if which == "apscheduler":
        from apscheduler.schedulers.background import BackgroundScheduler
        from apscheduler.triggers.cron import CronTrigger

        # Each skipped run is a warning: thousands of lines, counted instead.
        logging.getLogger("apscheduler").setLevel(logging.ERROR)
        s = BackgroundScheduler()
        return (lambda job: s.add_job(job, CronTrigger.from_crontab("* * * * *")), s.start,
                lambda: s.shutdown(wait=True))
    import brisklet

    s = brisklet.Scheduler(max_workers=workers)
    return lambda job: s.cron("* * * * *", job), s.start_background, s.shutdown


def child(which, n, workers, margin, timeout):
    starts, jobs = cron_jobs(n)
    register, start, stop = scheduler(which, workers)
    t0 = time.monotonic()
    for job in jobs:
        register(job)
    registered = time.monotonic() - t0
    start()
    boundary = math.ceil((time.time() + margin) / 60) * 60
    print(f"{which}: {n} jobs registered in {registered:.2f} s; waiting "
          f"{boundary - time.time():.1f} s for the minute boundary at "
          f"{time.strftime('%H:%M:%S', time.localtime(boundary))}", file=sys.stderr, flush=True)
    time.sleep(max(0.0, boundary - 0.5 - time.time()))
    cpu0 = time.process_time()

    # Runs for this boundary: from a second before it (an early start counts)
    # to the end of the wait; each job's first such run.
    def firsts():
        out = []
        for s in starts:
            for t in s:
                if t >= boundary - 1:
                    out.append(t)
                    break
        return out

    ran, last_change, last_count = [], time.time(), 0
    while True:
        time.sleep(0.2)
        now = time.time()
        ran = firsts()
        if len(ran) != last_count:
            last_count, last_change = len(ran), now
        if (len(ran) == n or now >= boundary + timeout
                or (now >= boundary + 1 and now - last_change >= QUIET_S)):
            break
    cpu = time.process_time() - cpu0
    # The CPU spent polling after the last start is not the scheduler's, but
    # it is small and the same for both.
    stop()
    ran.sort()
    ms = [(t - boundary) * 1000 for t in ran]
    nan = float("nan")
    return {"ran": len(ran), "jobs": n, "register_s": registered,
            "first_ms": ms[0] if ms else nan, "p50_ms": percentile(ms, 0.5),
            "p99_ms": percentile(ms, 0.99), "last_ms": ms[-1] if ms else nan, "cpu_s": cpu}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", choices=CONFIGS)
    ap.add_argument("--jobs", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs per configuration (each waits for a boundary); the one with "
                         "the median last start is shown")
    ap.add_argument("--workers", type=int, default=4, help="brisklet's max_workers")
    ap.add_argument("--margin", type=float, default=2.0,
                    help="the boundary is at least this many seconds after the start")
    ap.add_argument("--timeout", type=float, default=30.0,
                    help="seconds after the boundary to wait for the last job at most")
    harness.add_python_option(ap)
    args = ap.parse_args()

    if args.child:
        print(json.dumps(child(args.child, args.jobs, args.workers, args.margin, args.timeout)))
        return

    has_aps = harness.header(
        args.python,
        f"{args.jobs} cron jobs '* * * * *' due at one minute boundary; of {args.repeat} "
        f"run(s) each, the one with the median last start; brisklet max_workers={args.workers}, "
        "APScheduler's default executors")
    configs = [c for c in CONFIGS if has_aps or c != "apscheduler"]
    results = {}
    for which in configs:
        runs = [harness.run_child(args.python, __file__, "--child", which, "--jobs", args.jobs,
                                  "--workers", args.workers, "--margin", args.margin,
                                  "--timeout", args.timeout, show_stderr=True)
                for _ in range(args.repeat)]
        results[which] = harness.median_run(runs, "last_ms")

    print("\nstarts of the job bodies relative to the boundary, in ms")
    print(f"{'scheduler':<12} {'ran':>7} {'jobs':>7} {'first ms':>9} {'p50 ms':>9} "
          f"{'p99 ms':>9} {'last ms':>9} {'CPU s':>7} {'register s':>10}")
    for which, r in results.items():
        print(f"{which:<12} {r['ran']:>7} {r['jobs']:>7} {r['first_ms']:>9.1f} "
              f"{r['p50_ms']:>9.1f} {r['p99_ms']:>9.1f} {r['last_ms']:>9.1f} "
              f"{r['cpu_s']:>7.2f} {r['register_s']:>10.2f}")
    a, b = results.get("apscheduler"), results["brisklet"]
    if a:
        print(f"\nbrisklet / apscheduler: last start {harness.ratio(b['last_ms'], a['last_ms'])}, "
              f"CPU {harness.ratio(b['cpu_s'], a['cpu_s'])}, "
              f"jobs run {harness.ratio(b['ran'], a['ran'])}")


if __name__ == "__main__":
    main()
