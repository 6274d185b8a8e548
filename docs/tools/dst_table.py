"""Regenerates the daylight-saving tables of docs/schedules.md.

Every row is observed, not computed: for each expression a fresh process is
started under faketime (libfaketime) a little before the tick in question,
with TZ set to the zone. It registers the cron job, prints `next_run_at`,
runs the scheduler in the background until the job has been called, and
prints when the call happened and the `next_run_at` that followed. The next
process starts just before that next tick, and so on. Only the wall clock is
faked (--exclude-monotonic), which is all the cron search reads; waiting
uses the real monotonic clock, so each observed run takes a few real seconds.

Usage (needs Debian's `faketime` and a Python with brisklet installed):

    python docs/tools/dst_table.py > /tmp/dst.md

The whole run takes about two minutes. Any mismatch (a run more than a
second late, a `next_run_at` that the next process does not agree with, a
clock that faketime did not move) stops the script with an error.
"""

import json
import os
import shutil
import subprocess
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

LEAD = 3  # seconds between a process start and the tick it waits for

CHILD = r"""
import json, sys, threading, time
import brisklet

kind, schedule, wait = sys.argv[1], sys.argv[2], float(sys.argv[3])
s = brisklet.Scheduler(max_workers=1)
calls = []
called = threading.Event()

def job():
    calls.append(time.time())
    called.set()

register = s.cron if kind == "cron" else s.every
register(schedule, job)
out = {"started": time.time(), "next_run_at": s.list_jobs()[0]["next_run_at"]}
if wait > 0:
    s.start_background()
    if kind == "cron":
        called.wait(wait)
    else:
        threading.Event().wait(wait)  # time.sleep fails under faketime here
    s.shutdown()
    out["calls"] = calls
    out["next_run_at_after"] = s.list_jobs()[0]["next_run_at"]
print(json.dumps(out))
"""

TRANSITIONS = [
    {
        "zone": "Europe/Berlin",
        "title": "Europe/Berlin, Sunday 29 March 2026: at 02:00 CET clocks go forward to 03:00 CEST",
        "start": "2026-03-29 00:50:00",  # UTC: 01:50 CET
        "rows": [("30 2 * * *", 1), ("0 3 * * *", 1), ("*/30 * * * *", 2)],
        "interval_from": "2026-03-29 00:59:57",  # UTC: 01:59:57 CET
    },
    {
        "zone": "Europe/Berlin",
        "title": "Europe/Berlin, Sunday 25 October 2026: at 03:00 CEST clocks go back to 02:00 CET",
        "start": "2026-10-24 23:50:00",  # UTC: 01:50 CEST
        "rows": [("30 2 * * *", 2), ("0 3 * * *", 1), ("*/30 * * * *", 5)],
        "interval_from": "2026-10-25 00:59:57",  # UTC: 02:59:57 CEST
    },
    {
        "zone": "America/New_York",
        "title": "America/New_York, Sunday 8 March 2026: at 02:00 EST clocks go forward to 03:00 EDT",
        "start": "2026-03-08 06:50:00",  # UTC: 01:50 EST
        "rows": [("30 2 * * *", 1), ("*/30 * * * *", 2)],
    },
    {
        "zone": "America/New_York",
        "title": "America/New_York, Sunday 1 November 2026: at 02:00 EDT clocks go back to 01:00 EST",
        "start": "2026-11-01 04:50:00",  # UTC: 00:50 EDT
        "rows": [("30 1 * * *", 2), ("30 2 * * *", 1)],
    },
]


def fail(message):
    sys.exit(f"dst_table: {message}")


def utc_text(unix):
    return datetime.fromtimestamp(unix, timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def run_child(zone, at_utc, kind, schedule, wait):
    """Runs CHILD with the wall clock starting at `at_utc` (UTC text) in `zone`."""
    env = dict(os.environ, TZ=zone)
    proc = subprocess.run(
        ["faketime", "--exclude-monotonic", f"{at_utc} UTC", sys.executable, "-c", CHILD,
         kind, schedule, str(wait)],
        env=env, capture_output=True, text=True, timeout=60,
    )
    if proc.returncode != 0:
        fail(f"child failed for {schedule!r} at {at_utc} UTC:\n{proc.stderr}")
    out = json.loads(proc.stdout)
    wanted = datetime.strptime(at_utc, "%Y-%m-%d %H:%M:%S").replace(tzinfo=timezone.utc)
    if abs(out["started"] - wanted.timestamp()) > 5:
        fail(f"faketime did not move the clock: wanted {at_utc} UTC, "
             f"the child saw {utc_text(out['started'])} UTC")
    return out


def local(unix, zone, seconds=False):
    shape = "%a %d %b %H:%M:%S %Z" if seconds else "%a %d %b %H:%M %Z"
    return datetime.fromtimestamp(unix, ZoneInfo(zone)).strftime(shape)


def shown(next_run_at, zone):
    if next_run_at is None:
        return "`None`"
    return f"`{next_run_at}` ({local(int(next_run_at), zone)})"


def follow(zone, start_utc, expression, runs):
    """Observes `runs` consecutive ticks of one expression from `start_utc` on."""
    first = run_child(zone, start_utc, "cron", expression, 0)
    expected = first["next_run_at"]
    observed = []
    for _ in range(runs):
        tick = int(expected)
        out = run_child(zone, utc_text(tick - LEAD), "cron", expression, LEAD + 5)
        if out["next_run_at"] != expected:
            fail(f"{expression!r}: a process started {LEAD} s before {expected} "
                 f"sees next_run_at {out['next_run_at']}")
        if len(out["calls"]) != 1 or not tick <= out["calls"][0] < tick + 1:
            fail(f"{expression!r}: expected one call at {tick}, got {out['calls']}")
        observed.append(out["calls"][0])
        expected = out["next_run_at_after"]
    return first["next_run_at"], observed, expected


def interval_line(zone, from_utc):
    out = run_child(zone, from_utc, "every", "1s", 4.5)
    calls = [local(c, zone, seconds=True) for c in out["calls"]]
    gaps = [b - a for a, b in zip(out["calls"], out["calls"][1:])]
    if not calls or any(not 0.9 < g < 1.1 for g in gaps):
        fail(f"every('1s') from {from_utc} UTC: calls {out['calls']}")
    return (f"`every(\"1s\")` registered at {local(out['started'], zone, seconds=True)}"
            f" was called at " + ", ".join(calls) + ".")


def main():
    if shutil.which("faketime") is None:
        fail("needs faketime (apt-get install faketime)")
    for t in TRANSITIONS:
        zone = t["zone"]
        start_local = local(datetime.strptime(t["start"], "%Y-%m-%d %H:%M:%S")
                            .replace(tzinfo=timezone.utc).timestamp(), zone)
        print(f"#### {t['title']}\n")
        print(f"| Expression | `next_run_at` at {start_local.split(' ', 3)[3]} "
              f"| Runs, in order | `next_run_at` after the last run |")
        print("| --- | --- | --- | --- |")
        for expression, runs in t["rows"]:
            before, observed, after = follow(zone, t["start"], expression, runs)
            print(f"| `{expression}` | {shown(before, zone)} | "
                  + "; ".join(local(c, zone) for c in observed)
                  + f" | {shown(after, zone)} |")
        print()
        if "interval_from" in t:
            print(interval_line(zone, t["interval_from"]) + "\n")


if __name__ == "__main__":
    main()
