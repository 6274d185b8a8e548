"""Interval jobs beside busy application threads: brisklet against APScheduler 3.x.

The workload: N plain jobs (2,000 by default) every second for a fixed time
(6 s), while two application threads run tight pure-Python arithmetic loops
the whole time, so the jobs must get the GIL from them. Lateness is the job
body's start minus its ideal tick time on its own one-second grid, and runs
and expected runs are counted, as in bench/lateness.py (whose code this
reuses). CPU is the process's CPU seconds (every thread, the busy ones
included) from start to stopped. The busy threads count their loop passes:
"app k/s" is thousands of passes per second of wall time, and "app share"
that against a run with the same threads and no scheduler, i.e. how much of
its work the application kept. Each configuration runs in a fresh
subprocess; "wall s" is its time from start to stopped, the window, a
grace second and the stop (which waits for the runs in flight).

Configurations:

  threads only   the two busy threads, no scheduler: the application's pace
  apscheduler    APScheduler 3.x BackgroundScheduler, its default executors
  brisklet       brisklet, max_workers=4

    python bench/busy_threads.py --seconds 3 --repeat 1   # a quick look
    python bench/busy_threads.py                          # 2,000 jobs, 6 s, 3 runs each
    python bench/busy_threads.py --python python3.14      # children on another CPython

Of --repeat runs per configuration, the one with the median p99 is shown.
--python runs the children on that interpreter, which needs brisklet (and
APScheduler 3.x for its row); `make bench-load` runs it in .venv-bench.
"""

import argparse
import json
import sys
import threading
import time

import harness
import lateness

CONFIGS = ("threads only", "apscheduler", "brisklet")
THREADS = 2


class BusyApp:
    """Application threads computing in pure Python until stopped."""

    def __init__(self, n=THREADS):
        self.stopping = False
        self.passes = [0] * n
        self.threads = [threading.Thread(target=self.spin, args=(i,)) for i in range(n)]
        self.mark = None

    def spin(self, i):
        passes = self.passes
        x = 0
        while not self.stopping:
            for k in range(1000):
                x = (x * 31 + k) % 1000003
            passes[i] += 1

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping = True
        for t in self.threads:
            t.join()

    def begin(self, start):
        """`start`, with the passes counted from here."""
        def wrapped():
            self.mark = (sum(self.passes), time.monotonic())
            start()
        return wrapped

    def end(self, stop):
        """`stop`, with the passes counted up to here."""
        def wrapped():
            passes, t = sum(self.passes), time.monotonic()
            self.rate = (passes - self.mark[0]) / (t - self.mark[1])
            stop()
        return wrapped


def child_threads_only(n, seconds, workers, app):
    cpu0, wall0 = time.process_time(), time.monotonic()
    app.begin(lambda: None)()
    time.sleep(seconds + lateness.GRACE)
    app.end(lambda: None)()
    return time.process_time() - cpu0, time.monotonic() - wall0


def child_apscheduler(n, seconds, workers, app):
    from apscheduler.schedulers.background import BackgroundScheduler

    s = BackgroundScheduler()
    return lateness.run_jobs(
        n, seconds, lambda job: s.add_job(job, "interval", seconds=lateness.PERIOD),
        app.begin(s.start), app.end(lambda: s.shutdown(wait=True)))


def child_brisklet(n, seconds, workers, app):
    import brisklet

    s = brisklet.Scheduler(max_workers=workers)
    return lateness.run_jobs(n, seconds, lambda job: s.every("1s", job),
                             app.begin(s.start_background), app.end(s.shutdown))


def child(which, n, seconds, workers):
    app = BusyApp()
    app.start()
    try:
        if which == "threads only":
            cpu, wall = child_threads_only(n, seconds, workers, app)
            nan = float("nan")
            result = {"p50_ms": nan, "p99_ms": nan, "max_ms": nan, "executions": 0,
                      "expected": 0, "cpu_s": cpu}
        else:
            fn = child_apscheduler if which == "apscheduler" else child_brisklet
            anchors, times, cpu, began, wall = fn(n, seconds, workers, app)
            result = lateness.summarise(anchors, times, cpu, began, seconds)
    finally:
        app.stop()
    result.update(wall_s=wall, cpu_per_s=result["cpu_s"] / wall, app_rate=app.rate,
                  python=sys.version.split()[0])
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", choices=CONFIGS)
    ap.add_argument("--jobs", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=6.0)
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs per configuration; the one with the median p99 is shown")
    ap.add_argument("--workers", type=int, default=4, help="brisklet's max_workers")
    harness.add_python_option(ap)
    args = ap.parse_args()

    if args.child:
        print(json.dumps(child(args.child, args.jobs, args.seconds, args.workers)))
        return

    has_aps = harness.header(
        args.python,
        f"{args.jobs} jobs every {lateness.PERIOD:g} s for {args.seconds:g} s beside {THREADS} "
        f"busy pure-Python threads; of {args.repeat} run(s) each, the one with the median p99; "
        f"brisklet max_workers={args.workers}, APScheduler's default executors")
    harness.floor(args.python, min(args.seconds, 3))
    configs = [c for c in CONFIGS if has_aps or c != "apscheduler"]
    print(f"\n{'scheduler':<13} {'executed':>9} {'expected':>9} {'p50 ms':>8} {'p99 ms':>8} "
          f"{'max ms':>8} {'CPU s':>7} {'CPU/s':>7} {'wall s':>7} {'app k/s':>8} {'app share':>9}")
    results = {}
    for which in configs:
        runs = [harness.run_child(args.python, __file__, "--child", which, "--jobs", args.jobs,
                                  "--seconds", args.seconds, "--workers", args.workers)
                for _ in range(args.repeat)]
        r = results[which] = harness.median_run(runs, "p99_ms")
        base = results["threads only"]["app_rate"]
        print(f"{which:<13} {r['executions']:>9} {r['expected']:>9} {r['p50_ms']:>8.2f} "
              f"{r['p99_ms']:>8.2f} {r['max_ms']:>8.2f} {r['cpu_s']:>7.2f} "
              f"{r['cpu_per_s']:>7.3f} {r['wall_s']:>7.1f} {r['app_rate'] / 1000:>8.2f} "
              f"{r['app_rate'] / base * 100:>8.1f}%", flush=True)

    a, b = results.get("apscheduler"), results["brisklet"]
    if a:
        print(f"\nbrisklet / apscheduler: p99 {harness.ratio(b['p99_ms'], a['p99_ms'])}, "
              f"CPU {harness.ratio(b['cpu_s'], a['cpu_s'])}, "
              f"runs executed {harness.ratio(b['executions'], a['executions'])}, "
              f"application's pace {harness.ratio(b['app_rate'], a['app_rate'])}")


if __name__ == "__main__":
    main()
