"""A busy scheduler whose failing jobs print tracebacks: does it keep time?

    python bench/failing_jobs.py [jobs] [seconds]

2,000 interval jobs (every second) of which one in seven raises, with logging
left unconfigured so that every failure's traceback goes to standard error
(redirected to /dev/null here), while two application threads register and
list jobs in a loop. Prints how many times each job ran (a job on time runs
once per second), the failures reported, and what one report cost
(logging's last-resort handler formatting the traceback), per CPython.
"""

import os
import sys
import threading
import time

import brisklet


def main():
    jobs = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.5
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    s = brisklet.Scheduler(max_workers=4)
    counts = [0] * jobs

    def make(i):
        def job():
            counts[i] += 1
            if i % 7 == 0:
                raise ValueError(f"job {i} failed")
        return job

    for i in range(jobs):
        s.every("1s", make(i))
    stop = threading.Event()

    def application():
        extra = brisklet.Scheduler()
        while not stop.is_set():
            extra.every("1h", print)
            s.list_jobs()

    threads = [threading.Thread(target=application) for _ in range(2)]
    for t in threads:
        t.start()
    cpu = time.process_time()
    s.start_background()
    time.sleep(seconds)
    s.shutdown()
    stop.set()
    for t in threads:
        t.join()
    cpu = time.process_time() - cpu
    failures = sum(j["error_count"] for j in s.list_jobs())
    runs = {}
    for c in counts:
        runs[c] = runs.get(c, 0) + 1
    expected = int(seconds)
    print(f"CPython {sys.version.split()[0]}: {jobs} jobs, {seconds} s: runs per job "
          f"{dict(sorted(runs.items()))} (on time: {expected} each); failures "
          f"reported {failures}; CPU {cpu:.2f} s")


if __name__ == "__main__":
    main()
