"""Shows what a cron job whose expression never matches does over a year.

`0 0 31 2 *` (31 February) is registered, then the process's clocks, the
monotonic one included, are moved ahead with libfaketime (364 days in one
run, 366 in another) before the scheduler is started, so that its first pass
sees the job as it would be that much later. Prints `next_run_at` before and
after, and how often the callback was called. Backs the "never matches"
paragraph of docs/schedules.md.

Usage (needs Debian's `faketime` and a Python with brisklet installed):

    python docs/tools/never_matches.py
"""

import glob
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import json, sys, time
import brisklet

clock_file, days = sys.argv[1], int(sys.argv[2])
s = brisklet.Scheduler(max_workers=1)
calls = []
s.cron("0 0 31 2 *", lambda: calls.append(time.time()))
out = {"moved_days": days, "registered": time.time(), "next_run_at": s.list_jobs()[0]["next_run_at"]}
with open(clock_file, "w") as f:
    f.write(f"+{days}d\n")
time.sleep(0.2)  # the new offset is read on the next clock reading
if time.time() - out["registered"] < (days - 1) * 86400:
    sys.exit("the clock did not move: is libfaketime preloaded?")
s.start_background()
# Timed waits on events hang once the monotonic clock has jumped; sleeping
# in small steps does not.
for _ in range(100):
    if calls:
        break
    time.sleep(0.05)
time.sleep(0.2)
job = s.list_jobs()[0]
out.update(calls=len(calls), run_count=job["run_count"],
           next_run_at_after=job["next_run_at"])
print(json.dumps(out), flush=True)
# The loop's timed waits do not survive the jump; leave without shutdown().
import os
os._exit(0)
"""


def observe(library, days):
    with tempfile.NamedTemporaryFile("w", suffix=".faketime", delete=False) as f:
        f.write("+0\n")
        clock_file = f.name
    try:
        env = dict(os.environ, LD_PRELOAD=library, FAKETIME_TIMESTAMP_FILE=clock_file,
                   FAKETIME_NO_CACHE="1")
        proc = subprocess.run([sys.executable, "-c", CHILD, clock_file, str(days)], env=env,
                              capture_output=True, text=True, timeout=60)
    finally:
        os.unlink(clock_file)
    if proc.returncode != 0:
        sys.exit(f"never_matches: child failed:\n{proc.stderr}")
    print(proc.stdout.strip())


def main():
    libraries = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
    if not libraries:
        sys.exit("never_matches: needs libfaketime (apt-get install faketime)")
    for days in (364, 366):
        observe(libraries[0], days)


if __name__ == "__main__":
    main()
