"""What a failing execution costs, against one that succeeds, in CPU
microseconds per execution.

    python bench/failure_cost.py [--jobs 2000] [--seconds 3]

with brisklet installed in that interpreter's environment. Each setting runs
in a fresh interpreter: `--jobs` interval jobs every second on 4 workers for
`--seconds`, either all returning or all raising (each failure is captured,
kept as last_error and logged with its traceback). The process's CPU time
over the run, divided by the executions booked, is the cost per execution,
the loop's and the workers' share included.

Settings:
  succeed        every job returns
  fail/stderr    every job raises; logging unconfigured, so the last resort
                 formats each record and its traceback onto standard error
                 (sent to /dev/null here)
  fail/handler   every job raises; a StreamHandler on /dev/null with the
                 default format on "brisklet.job"
  fail/silenced  every job raises; "brisklet.job" set to CRITICAL
"""

import argparse
import json
import subprocess
import sys

SETTINGS = ("succeed", "fail/stderr", "fail/handler", "fail/silenced")

CHILD = r"""
import json, logging, os, sys, time
import brisklet
setting, jobs, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
if setting == "fail/handler":
    handler = logging.StreamHandler(open(os.devnull, "w"))
    logging.getLogger("brisklet.job").addHandler(handler)
    logging.getLogger("brisklet.job").propagate = False
elif setting == "fail/silenced":
    logging.getLogger("brisklet.job").setLevel(logging.CRITICAL)

def ok():
    pass

def failing():
    raise ValueError("expected failure")

s = brisklet.Scheduler(max_workers=4)
fn = ok if setting == "succeed" else failing
for _ in range(jobs):
    s.every("1s", fn)
cpu0 = time.process_time()
s.start_background()
time.sleep(seconds + 0.5)  # the last tick's executions all end before the stop
s.shutdown()
cpu = time.process_time() - cpu0
listed = s.list_jobs()
done = sum(j["run_count"] + j["error_count"] for j in listed)
print(json.dumps({"cpu": cpu, "executions": done,
                  "errors": sum(j["error_count"] for j in listed)}))
"""


def run(setting, jobs, seconds):
    proc = subprocess.run([sys.executable, "-c", CHILD, setting, str(jobs), str(seconds)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=seconds + 120)
    if proc.returncode != 0:
        raise SystemExit(f"{setting}: exit {proc.returncode}\n{proc.stderr[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"CPython {sys.version.split()[0]}: {args.jobs} jobs every 1 s, {args.seconds:g} s, "
          f"best of {args.repeat}")
    print(f"{'setting':<15}{'executions':>11}{'errors':>8}{'CPU s':>8}{'us/exec':>9}")
    base = None
    for setting in SETTINGS:
        best = None
        for _ in range(args.repeat):
            r = run(setting, args.jobs, args.seconds)
            per = r["cpu"] / max(r["executions"], 1) * 1e6
            if best is None or per < best[0]:
                best = (per, r)
        per, r = best
        if setting == "succeed":
            base = per
        extra = "" if base is None or setting == "succeed" else f"  (+{per - base:.1f} us)"
        print(f"{setting:<15}{r['executions']:>11}{r['errors']:>8}{r['cpu']:>8.2f}"
              f"{per:>9.1f}{extra}")


if __name__ == "__main__":
    main()
