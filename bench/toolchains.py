"""The same figures for two builds of the module, side by side in one run:
the release wheel (zig's clang, libc++) against a build with the system's
GCC (libstdc++), each installed in an environment of its own.

    python bench/toolchains.py NAME=PYTHON NAME=PYTHON [--repeat 5]

Each figure is measured in a fresh child process, the builds taking turns,
`--repeat` times; the table shows each build's median, and its fastest and
slowest run:

  every()      registering 50,000 interval jobs, per job
  cron()       registering 50,000 cron jobs, per job
  list_jobs()  one listing of those 50,000 cron jobs, per job
  remove_job() removing them, per job
  10,000/s     10,000 jobs every second for 5 s with 4 workers
               (bench/lateness.py): CPU seconds of the whole process,
               and the p99 of the runs' lateness
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
N = 50_000

REGISTRY_CHILD = f"""
import gc, json, time
import brisklet

def noop():
    pass

gc.disable()
s = brisklet.Scheduler()
out = {{}}
t = time.perf_counter()
for _ in range({N}):
    s.every("1h", noop)
out["every"] = time.perf_counter() - t
c = brisklet.Scheduler()
t = time.perf_counter()
ids = [c.cron("0 3 * * 1-5", noop) for _ in range({N})]
out["cron"] = time.perf_counter() - t
t = time.perf_counter()
c.list_jobs()
out["list_jobs"] = time.perf_counter() - t
t = time.perf_counter()
for job_id in ids:
    c.remove_job(job_id)
out["remove_job"] = time.perf_counter() - t
print(json.dumps({{k: v / {N} * 1e6 for k, v in out.items()}}))
"""


def registry(python):
    out = subprocess.run([python, "-c", REGISTRY_CHILD], check=True, capture_output=True,
                         text=True, cwd="/")
    return json.loads(out.stdout)


def load(python):
    out = subprocess.run([python, str(HERE / "lateness.py"), "--child", "brisklet",
                          "--jobs", "10000", "--seconds", "5", "--workers", "4"],
                         check=True, capture_output=True, text=True, cwd="/")
    r = json.loads(out.stdout.strip().splitlines()[-1])
    return {"cpu_s": r["cpu_s"], "p99_ms": r["p99_ms"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs=2, metavar="NAME=PYTHON")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    # Absolute, not resolved: a venv's python is a link to the base one.
    builds = {name: os.path.abspath(python)
              for name, python in (b.split("=", 1) for b in args.builds)}

    runs = {name: [] for name in builds}
    for i in range(args.repeat):
        for name, python in builds.items():
            r = registry(python)
            r.update(load(python))
            runs[name].append(r)
            print(f"run {i + 1} {name}: " + ", ".join(f"{k} {v:.2f}" for k, v in r.items()),
                  file=sys.stderr, flush=True)

    rows = [("every() us/job", "every"), ("cron() us/job", "cron"),
            ("list_jobs() us/job", "list_jobs"), ("remove_job() us/job", "remove_job"),
            ("10,000/s for 5 s, CPU s", "cpu_s"), ("10,000/s for 5 s, p99 ms", "p99_ms")]
    names = list(builds)
    print(f"{'':<26}" + "".join(f"{n:>22}" for n in names))
    for label, key in rows:
        cells = []
        for name in names:
            values = sorted(r[key] for r in runs[name])
            median = values[len(values) // 2]
            cells.append(f"{median:.2f} ({values[0]:.2f}-{values[-1]:.2f})")
        print(f"{label:<26}" + "".join(f"{c:>22}" for c in cells))


if __name__ == "__main__":
    main()
