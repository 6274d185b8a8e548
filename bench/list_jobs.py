"""The cost of Scheduler.list_jobs() per listed job.

For each kind of job and each size, a fresh scheduler (never started, so no
job runs and nothing changes between calls) gets N jobs, then list_jobs() is
called --runs times. Printed: the first call on its own (whatever a listing
prepares once per job is paid there), then the fastest and the median of the
following calls, in microseconds per job.

  interval   every("1h", fn)
  cron       cron("0 9 * * 1-5", fn)
  cluster    every("1h", fn, key=...) on a scheduler with an in-memory store
             (never called: the scheduler does not run), which adds the key
             and claimed_elsewhere_count to every dict

The garbage collector is off while timing: the figures are the listing's
own work, not the collector's passes over 10,000 fresh dicts.

    python bench/list_jobs.py                          # 1,000 and 10,000 jobs
    python bench/list_jobs.py --sizes 10000 --runs 50 --kinds interval
"""

import argparse
import gc
import statistics
import time

import brisklet


def noop():
    pass


class MemoryStore:
    """Enough of a cluster store to build a scheduler in cluster mode."""

    description = "memory (bench)"

    def claim(self, key, tick):
        return True

    def acquire(self, key, limit, ttl):
        return 0

    def renew(self, key, slot, ttl):
        return True

    def release(self, key, slot):
        pass

    def close(self):
        pass


def build(kind, n):
    if kind == "cluster":
        s = brisklet.Scheduler(cluster=MemoryStore())
        for i in range(n):
            s.every("1h", noop, key=f"bench-job-{i}")
    elif kind == "cron":
        s = brisklet.Scheduler()
        for _ in range(n):
            s.cron("0 9 * * 1-5", noop)
    else:
        s = brisklet.Scheduler()
        for _ in range(n):
            s.every("1h", noop)
    return s


def timed(fn):
    t = time.perf_counter()
    out = fn()
    elapsed = time.perf_counter() - t
    return elapsed, out


def measure(kind, n, runs):
    s = build(kind, n)
    gc.collect()
    gc.disable()
    try:
        first, jobs = timed(s.list_jobs)
        assert len(jobs) == n
        del jobs
        times = []
        for _ in range(runs):
            elapsed, jobs = timed(s.list_jobs)
            del jobs  # freed outside the timed span
            times.append(elapsed)
    finally:
        gc.enable()
    return first, times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[1_000, 10_000])
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--kinds", nargs="+", default=["interval", "cron", "cluster"],
                    choices=["interval", "cron", "cluster"])
    args = ap.parse_args()

    print(f"list_jobs(), microseconds per job; {args.runs} calls after the first")
    print(f"{'kind':<10}{'jobs':>8}{'first':>10}{'min':>10}{'median':>10}")
    for kind in args.kinds:
        for n in args.sizes:
            first, times = measure(kind, n, args.runs)
            us = 1e6 / n
            print(f"{kind:<10}{n:>8}{first * us:>10.3f}{min(times) * us:>10.3f}"
                  f"{statistics.median(times) * us:>10.3f}")


if __name__ == "__main__":
    main()
