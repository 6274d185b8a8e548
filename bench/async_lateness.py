"""Lateness and CPU cost of `async def` jobs: brisklet against APScheduler 3.x.

The workload: N coroutine functions (1,000 by default), each registered to
run every second, for a fixed time (10 s). Each coroutine records when its
body starts; lateness is that time minus the tick's ideal time on the job's
own one-second grid, anchored where the job was registered, and it is
summarised as in bench/lateness.py (whose code this reuses). CPU is the
process's CPU seconds (every thread) while the jobs run, and CPU/s that per
second of wall time from start to stopped. Each configuration
runs in a fresh subprocess, so that its CPU time is its own.

Configurations:

  apscheduler       APScheduler 3.x AsyncIOScheduler, started inside a running
                    asyncio loop, which runs the coroutines as tasks of it.
  brisklet app      brisklet, jobs registered and start_background() called
                    inside a running asyncio loop: the coroutines run there.
  brisklet workers  brisklet with no application loop: each worker thread runs
                    the coroutines on an event loop of its own.

    python bench/async_lateness.py                        # 1,000 jobs, 10 s, 3 runs each
    python bench/async_lateness.py --seconds 3 --repeat 1  # a quick look

The run with the median p99 of each configuration is shown; the machine's
own wake-up noise is measured first, for scale. APScheduler is needed only
here: `pip install 'apscheduler>=3.9,<4'` into the benchmark's environment
(`make bench-lateness` builds one, .venv-bench, that has it).
"""

import argparse
import asyncio
import gc
import json
import os
import platform
import subprocess
import sys
import time
import warnings
from importlib import metadata

from lateness import GRACE, PERIOD, child_floor, summarise

CONFIGS = ("apscheduler", "brisklet app", "brisklet workers")


def coroutine_jobs(n):
    """n coroutine functions that each record when their body starts."""
    times = [[] for _ in range(n)]
    monotonic = time.monotonic

    def make(i):
        append = times[i].append

        async def job():
            append(monotonic())  # a float: no work for the garbage collector
        return job

    return times, [make(i) for i in range(n)]


def register_all(n, register, make_jobs=coroutine_jobs):
    times, jobs = make_jobs(n)
    anchors = []
    for job in jobs:
        anchors.append(time.monotonic())
        register(job)
    gc.freeze()  # the jobs are permanent: keep collections cheap for all
    return anchors, times


async def run_in_loop(n, seconds, register, start, stop, make_jobs=coroutine_jobs):
    """As bench/lateness.py's run_jobs, from inside a running loop, which
    must keep turning while the jobs run and while the scheduler stops."""
    anchors, times = register_all(n, register, make_jobs)
    cpu0, wall0 = time.process_time(), time.monotonic()
    start()
    began = time.monotonic()
    await asyncio.sleep(seconds + GRACE)
    await stop()
    return anchors, times, time.process_time() - cpu0, began, time.monotonic() - wall0


def child_apscheduler(n, seconds, workers, make_jobs=coroutine_jobs):
    from apscheduler.schedulers.asyncio import AsyncIOScheduler

    async def main():
        s = AsyncIOScheduler()

        async def stop():
            s.shutdown(wait=True)

        # The workers option has no counterpart: its executor runs
        # coroutines as tasks of the loop.
        return await run_in_loop(
            n, seconds, lambda job: s.add_job(job, "interval", seconds=PERIOD), s.start, stop,
            make_jobs)

    return asyncio.run(main())


def child_brisklet_app(n, seconds, workers, make_jobs=coroutine_jobs):
    import brisklet

    async def main():
        s = brisklet.Scheduler(max_workers=workers)
        return await run_in_loop(n, seconds, lambda job: s.every("1s", job),
                                 s.start_background, lambda: asyncio.to_thread(s.shutdown),
                                 make_jobs)

    return asyncio.run(main())


def child_brisklet_workers(n, seconds, workers):
    import brisklet

    s = brisklet.Scheduler(max_workers=workers)
    anchors, times = register_all(n, lambda job: s.every("1s", job))
    cpu0, wall0 = time.process_time(), time.monotonic()
    s.start_background()
    began = time.monotonic()
    time.sleep(seconds + GRACE)
    s.shutdown()
    return anchors, times, time.process_time() - cpu0, began, time.monotonic() - wall0


CHILDREN = {
    "apscheduler": child_apscheduler,
    "brisklet app": child_brisklet_app,
    "brisklet workers": child_brisklet_workers,
}


def run_child(which, n, seconds, workers):
    out = subprocess.run(
        [sys.executable, __file__, "--child", which, "--jobs", str(n),
         "--seconds", str(seconds), "--workers", str(workers)],
        check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def version(dist):
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", choices=[*CONFIGS, "floor"])
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs per configuration; the run with the median p99 is shown")
    ap.add_argument("--jobs", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--workers", type=int, default=4)
    args = ap.parse_args()

    if args.child == "floor":
        print(json.dumps(child_floor(args.seconds)))
        return
    if args.child:
        never_awaited = []
        shown = warnings.showwarning

        def note(message, *rest, **kw):
            if "was never awaited" in str(message):
                never_awaited.append(True)
            else:
                shown(message, *rest, **kw)

        warnings.showwarning = note  # the default filter shows one per place
        anchors, times, cpu, start, wall = CHILDREN[args.child](
            args.jobs, args.seconds, args.workers)
        result = summarise(anchors, times, cpu, start, args.seconds)
        result["wall_s"] = wall
        result["cpu_per_s"] = cpu / wall
        gc.collect()
        result["never_awaited"] = bool(never_awaited)
        print(json.dumps(result))
        return

    aps = version("APScheduler")
    configs = list(CONFIGS)
    if aps is None or not aps.startswith("3."):
        print(f"APScheduler 3.x is not installed (found: {aps}): its row is skipped; "
              "pip install 'apscheduler>=3.9,<4' to compare.")
        configs.remove("apscheduler")

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{args.jobs} async jobs every {PERIOD:g} s for {args.seconds:g} s; of {args.repeat} "
          f"run(s) each, the one with the median p99; brisklet max_workers={args.workers}")
    print(f"CPython {platform.python_version()} on {platform.machine()}, {cores} cores usable "
          f"({os.cpu_count()} online); brisklet {version('brisklet')}, APScheduler {aps}")
    floor = run_child("floor", 0, args.seconds, 0)
    print(f"machine floor, overshoot of 1 ms sleeps: p50 {floor['p50_ms']:.2f} ms, "
          f"p99 {floor['p99_ms']:.2f} ms, max {floor['max_ms']:.2f} ms\n")
    print(f"{'scheduler':<17} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} "
          f"{'executed':>9} {'expected':>9} {'CPU s':>7} {'CPU/s':>7}")
    results = {}
    for which in configs:
        runs = sorted((run_child(which, args.jobs, args.seconds, args.workers)
                       for _ in range(args.repeat)),
                      key=lambda r: (r["p99_ms"] != r["p99_ms"], r["p99_ms"]))  # NaN last
        r = results[which] = runs[len(runs) // 2]
        print(f"{which:<17} {r['p50_ms']:>8.2f} {r['p99_ms']:>8.2f} {r['max_ms']:>8.2f} "
              f"{r['executions']:>9} {r['expected']:>9} {r['cpu_s']:>7.2f} "
              f"{r['cpu_per_s']:>7.3f}", flush=True)

    print()
    for which, r in results.items():
        if r["executions"] == 0:
            why = (" it called the coroutine functions and never awaited what they returned,"
                   " so its CPU figure is the cost of those calls alone" if r["never_awaited"]
                   else "")
            print(f"{which}: no job body ran, so there is no lateness to show;{why}.")
        elif r["executions"] < 0.99 * r["expected"]:
            print(f"{which}: {r['expected'] - r['executions']} of {r['expected']} ticks "
                  "in the window did not run.")
    a = results.get("apscheduler")
    for which in ("brisklet app", "brisklet workers"):
        b = results[which]
        if a and a["executions"] and b["executions"]:
            print(f"{which} / apscheduler: p99 {b['p99_ms'] / a['p99_ms']:.3f}, "
                  f"CPU {b['cpu_s'] / a['cpu_s']:.3f}")


if __name__ == "__main__":
    main()
