"""What the load benchmarks share: children on any interpreter, the header.

Each configuration runs in a fresh child process of the interpreter given
with --python (the one running the script by default), which must have
brisklet and, for the comparison, APScheduler 3.x installed; the child
prints its figures as one JSON line.
"""

import json
import math
import os
import platform
import subprocess
import sys

import lateness

# Run by the child interpreter, which need not be the parent's.
DESCRIBE = """
import json, platform
from importlib import metadata
def v(d):
    try:
        return metadata.version(d)
    except metadata.PackageNotFoundError:
        return None
print(json.dumps({"python": platform.python_version(), "brisklet": v("brisklet"),
                  "apscheduler": v("APScheduler")}))
"""


def add_python_option(ap):
    ap.add_argument("--python", default=sys.executable,
                    help="the interpreter the children run on (default: this one)")


def run_child(python, script, *args, show_stderr=False):
    """Runs `python script args...` and returns the JSON of its last line.
    With show_stderr the child's standard error (its progress) goes straight
    to ours; otherwise it is shown only if the child fails."""
    out = subprocess.run([python, script, *map(str, args)], stdout=subprocess.PIPE,
                         stderr=None if show_stderr else subprocess.PIPE, text=True)
    if out.returncode:
        if out.stderr:
            sys.stderr.write(out.stderr)
        sys.exit(f"{os.path.basename(script)} child {args} exited with {out.returncode}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def describe(python):
    out = subprocess.run([python, "-c", DESCRIBE], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def header(python, what):
    """Prints what runs and where; returns whether APScheduler 3.x is there."""
    d = describe(python)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    load = " / ".join(f"{x:.2f}" for x in os.getloadavg())
    print(what)
    print(f"CPython {d['python']} ({python}) on {platform.machine()}, {cores} cores usable; "
          f"brisklet {d['brisklet']}, APScheduler {d['apscheduler']}; load average {load}")
    aps = d["apscheduler"]
    if aps is None or not aps.startswith("3."):
        print(f"APScheduler 3.x is not installed for {python} (found: {aps}): its rows are "
              "skipped; pip install 'apscheduler>=3.9,<4' to compare.")
        return False
    return True


def floor(python, seconds):
    """Prints the machine's own wake-up noise (bench/lateness.py's floor)."""
    f = run_child(python, lateness.__file__, "--child", "floor", "--seconds", seconds)
    print(f"machine floor, overshoot of 1 ms sleeps: p50 {f['p50_ms']:.2f} ms, "
          f"p99 {f['p99_ms']:.2f} ms, max {f['max_ms']:.2f} ms")


def median_run(runs, key):
    """The run with the median `key` (NaN last)."""
    ordered = sorted(runs, key=lambda r: (math.isnan(r[key]), r[key]))
    return ordered[len(ordered) // 2]


def ratio(b, a):
    if not a or math.isnan(a) or math.isnan(b):
        return "-"
    return f"{b / a:.3f}"
