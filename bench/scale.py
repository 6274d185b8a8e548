"""Registry scale from Python: registration, listing and an idle loop pass.

    python bench/scale.py            # 100,000 jobs
    python bench/scale.py --jobs 200000

Prints the cost of registering N interval jobs with `every()`, of one
`list_jobs()` over them, of `remove_job()`, and the CPU a running loop
spends per second while none of the N jobs is due (the loop still wakes
every 200 ms, so that figure divided by 5 is the cost of one idle pass).
Baseline in the same run: building N plain dicts of the same shape in
Python, so the figures can be read as ratios on a noisy machine.
"""

import argparse
import gc
import time

import brisklet


def noop():
    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=100_000)
    args = ap.parse_args()
    n = args.jobs

    gc.disable()  # measure the scheduler, not the collector
    s = brisklet.Scheduler(max_workers=4)
    t = time.perf_counter()
    ids = [s.every("1h", noop) for _ in range(n)]
    register = time.perf_counter() - t

    t = time.perf_counter()
    jobs = s.list_jobs()
    listing = time.perf_counter() - t
    assert len(jobs) == n

    t = time.perf_counter()
    baseline = [dict(job) for job in jobs]
    copy = time.perf_counter() - t
    del baseline, jobs

    # An idle loop: none of the jobs is due for an hour.
    s.start_background()
    time.sleep(0.3)
    cpu0, wall0 = time.process_time(), time.perf_counter()
    time.sleep(2.0)
    idle_cpu = (time.process_time() - cpu0) / (time.perf_counter() - wall0)
    s.shutdown()

    t = time.perf_counter()
    for job_id in ids[: n // 2]:
        s.remove_job(job_id)
    remove = time.perf_counter() - t

    print(f"jobs registered:            {n}")
    print(f"every() x {n}:            {register * 1000:9.1f} ms  ({register / n * 1e6:.2f} us/job)")
    print(f"list_jobs() over {n}:     {listing * 1000:9.1f} ms  "
          f"(copying its {n} dicts in Python: {copy * 1000:.1f} ms, ratio {listing / copy:.2f})")
    print(f"remove_job() x {n // 2}:        {remove * 1000:9.1f} ms  ({remove / (n // 2) * 1e6:.2f} us/job)")
    print(f"idle loop, {n} jobs:      {idle_cpu * 100:9.3f} % of a core "
          f"(~{idle_cpu / 5 * 1e6:.1f} us per 200 ms pass, the thread wake-up included)")


if __name__ == "__main__":
    main()
