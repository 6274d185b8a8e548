"""What one failed attempt costs to report, in microseconds per call.

    python bench/report_cost.py

with brisklet installed in that interpreter's environment. Each setting runs
in a fresh interpreter whose standard error goes to /dev/null, as when a
service's stderr is redirected; the figure is the best of several rounds.

Settings:
  unconfigured   no handler anywhere: logging's last resort formats the
                 message and the traceback and writes them to stderr
  discarding     a handler on brisklet.job whose emit() does nothing
                 (the record is made, the traceback is never formatted)
  formatting     a StreamHandler on /dev/null with the default format
                 (the record is made and the traceback formatted)
  silenced       brisklet.job set to CRITICAL: nothing is made at all
  traceback      for scale, not attempt_failed: traceback.print_exception
                 of the same exception to /dev/null, as printing it without
                 logging would cost
"""

import os
import subprocess
import sys
import tempfile

SETTINGS = ("unconfigured", "discarding", "formatting", "silenced", "traceback")
CALLS = 2000
ROUNDS = 7

MEASURE = """
import logging, os, sys, timeit, traceback
from brisklet import _report

setting, calls, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
logger = logging.getLogger("brisklet.job")
if setting == "discarding":
    class Discard(logging.Handler):
        def emit(self, record):
            pass
    logger.addHandler(Discard())
    logger.propagate = False
elif setting == "formatting":
    logger.addHandler(logging.StreamHandler(open(os.devnull, "w")))
    logger.propagate = False
elif setting == "silenced":
    logger.setLevel(logging.CRITICAL)

def fetch_orders():
    raise ConnectionError("database unreachable")

def sync_orders():
    fetch_orders()

try:
    sync_orders()
except ConnectionError as e:
    exc = e

def once():
    _report.attempt_failed("1f0c6b52-3d1e-4a7b-9c0d-2e8f4a6b1c3d", "sync_orders", 1, 3, exc, True)

if setting == "traceback":
    devnull = open(os.devnull, "w")
    def once():
        traceback.print_exception(type(exc), exc, exc.__traceback__, file=devnull)

once()  # source lines cached, as after a job's first failure
best = min(timeit.repeat(once, number=calls, repeat=rounds)) / calls
print(f"{best * 1e6:.1f}")
"""


def measure(setting, script):
    proc = subprocess.run(
        [sys.executable, script, setting, str(CALLS), str(ROUNDS)],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        check=True,
        timeout=300,
    )
    return float(proc.stdout)


def main():
    version = "%d.%d.%d" % sys.version_info[:3]
    # A file, not -c: the traceback then shows source lines (and, from 3.11
    # on, their position markers), as a job's traceback does.
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "measure.py")
        with open(script, "w") as f:
            f.write(MEASURE)
        figures = ", ".join(f"{s} {measure(s, script):.1f}" for s in SETTINGS)
    print(f"CPython {version}: us per call: {figures}")


if __name__ == "__main__":
    main()
