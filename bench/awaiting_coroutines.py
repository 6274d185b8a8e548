"""Coroutine jobs that await: brisklet against APScheduler 3.x.

The workload: N coroutine jobs (200 by default), each registered to run every
second, whose body does `await asyncio.sleep(0.5)`, for a fixed time (4 s).
Each run records when its body starts and when it finishes. Lateness is the
start minus the tick's ideal time on the job's own one-second grid, counted
as in bench/lateness.py (whose code this reuses): only ticks whose ideal time
lies in the window count, and N x ticks is what is expected (a run more
than a period late reads as a later tick's, so a backlog shows in the runs
started, not in the lateness). A run counts as on time when it finished
before its job's next tick was due. CPU is the
process's CPU seconds (every thread) from start to stopped; each
configuration runs in a fresh subprocess.

Configurations:

  apscheduler       APScheduler 3.x AsyncIOScheduler, started inside a running
                    asyncio loop, which runs the coroutines as tasks of it.
  brisklet app      brisklet (max_workers=4), jobs registered and
                    start_background() called inside a running asyncio loop.
  brisklet threads  brisklet (max_workers=4), jobs registered and the
                    scheduler started from a plain thread; no application
                    loop anywhere, the main thread only sleeps.

    python bench/awaiting_coroutines.py --seconds 2 --repeat 1   # a quick look
    python bench/awaiting_coroutines.py                          # 200 jobs, 4 s, 3 runs each
    python bench/awaiting_coroutines.py --jobs 1000 --await-s 0.2

Of --repeat runs per configuration, the one with the median share of runs on
time is shown. `make bench-load` runs it in .venv-bench, which has
APScheduler 3.x; --python runs the children on another interpreter.
"""

import argparse
import asyncio
import json
import threading
import time

import async_lateness
import harness
from lateness import GRACE, PERIOD, summarise, tick_of

CONFIGS = ("apscheduler", "brisklet app", "brisklet threads")
AWAIT_S = 0.5


def awaiting_jobs(n, await_s):
    """n coroutine functions that await `await_s` seconds; per job a list of
    [start, end] per run (end missing if the run did not finish)."""
    runs = [[] for _ in range(n)]
    monotonic = time.monotonic
    sleep = asyncio.sleep

    def make(i):
        append = runs[i].append

        async def job():
            run = [monotonic()]
            append(run)
            await sleep(await_s)
            run.append(monotonic())
        return job

    return runs, [make(i) for i in range(n)]


def child_brisklet_threads(n, seconds, workers, make_jobs):
    import brisklet

    s = brisklet.Scheduler(max_workers=workers)
    got = {}

    def setup():
        got["anchors"], got["runs"] = async_lateness.register_all(
            n, lambda job: s.every("1s", job), make_jobs)
        got["cpu0"], got["wall0"] = time.process_time(), time.monotonic()
        s.start_background()
        got["began"] = time.monotonic()

    t = threading.Thread(target=setup)
    t.start()
    t.join()
    time.sleep(seconds + GRACE)
    s.shutdown()
    return (got["anchors"], got["runs"], time.process_time() - got["cpu0"], got["began"],
            time.monotonic() - got["wall0"])


CHILDREN = {
    "apscheduler": async_lateness.child_apscheduler,
    "brisklet app": async_lateness.child_brisklet_app,
    "brisklet threads": child_brisklet_threads,
}


def child(which, n, seconds, workers, await_s):
    make_jobs = lambda n: awaiting_jobs(n, await_s)
    anchors, runs, cpu, began, wall = CHILDREN[which](n, seconds, workers, make_jobs)
    starts = [[r[0] for r in rs] for rs in runs]
    result = summarise(anchors, starts, cpu, began, seconds)
    end = began + seconds
    finished = on_time = later = 0
    for anchor, rs in zip(anchors, runs):
        for r in rs:
            _, ideal = tick_of(anchor, r[0])
            if ideal > end:
                later += 1
            elif len(r) == 2:
                finished += 1
                on_time += r[1] <= ideal + PERIOD
    # The stop: what the wall time from start to stopped has beyond the
    # window and the grace after it.
    result.update(finished=finished, on_time=on_time, later=later, wall_s=wall,
                  cpu_per_s=cpu / wall, stop_s=wall - seconds - GRACE,
                  on_time_share=on_time / result["expected"] if result["expected"] else 0.0)
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", choices=CONFIGS)
    ap.add_argument("--jobs", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs per configuration; the one with the median on-time share is shown")
    ap.add_argument("--workers", type=int, default=4, help="brisklet's max_workers")
    ap.add_argument("--await-s", type=float, default=AWAIT_S,
                    help="how long each job awaits asyncio.sleep")
    harness.add_python_option(ap)
    args = ap.parse_args()

    if args.child:
        print(json.dumps(child(args.child, args.jobs, args.seconds, args.workers, args.await_s)))
        return

    has_aps = harness.header(
        args.python,
        f"{args.jobs} coroutine jobs every {PERIOD:g} s, each awaiting asyncio.sleep("
        f"{args.await_s:g}), for {args.seconds:g} s; of {args.repeat} run(s) each, the one "
        f"with the median on-time share; brisklet max_workers={args.workers}")
    harness.floor(args.python, min(args.seconds, 3))
    configs = [c for c in CONFIGS if has_aps or c != "apscheduler"]
    print(f"\n{'scheduler':<17} {'started':>8} {'finished':>8} {'expected':>8} {'on time':>8} "
          f"{'p50 ms':>8} {'p99 ms':>8} {'max ms':>8} {'CPU s':>7} {'CPU/s':>7} {'later':>6} "
          f"{'stop s':>6}")
    results = {}
    for which in configs:
        runs = [harness.run_child(args.python, __file__, "--child", which, "--jobs", args.jobs,
                                  "--seconds", args.seconds, "--workers", args.workers,
                                  "--await-s", args.await_s)
                for _ in range(args.repeat)]
        r = results[which] = harness.median_run(runs, "on_time_share")
        print(f"{which:<17} {r['executions']:>8} {r['finished']:>8} {r['expected']:>8} "
              f"{r['on_time_share'] * 100:>7.1f}% {r['p50_ms']:>8.2f} {r['p99_ms']:>8.2f} "
              f"{r['max_ms']:>8.2f} {r['cpu_s']:>7.2f} {r['cpu_per_s']:>7.3f} {r['later']:>6} "
              f"{r['stop_s']:>6.1f}", flush=True)

    print("\non time: finished before the job's next tick was due, of those expected "
          "(goal >= 99 %);\nlater: runs that started for ticks after the window (in the "
          "grace second or while stopping);\nstop s: time from the end of the grace "
          "second to stopped. A run more than a period late reads as a later tick's.")
    a = results.get("apscheduler")
    for which in ("brisklet app", "brisklet threads"):
        b = results[which]
        if a:
            print(f"{which} / apscheduler: p99 {harness.ratio(b['p99_ms'], a['p99_ms'])}, "
                  f"CPU {harness.ratio(b['cpu_s'], a['cpu_s'])}, "
                  f"runs finished {harness.ratio(b['finished'], a['finished'])}")


if __name__ == "__main__":
    main()
