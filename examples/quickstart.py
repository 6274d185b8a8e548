"""A first look at brisklet: register jobs, run them, watch what happened.

Run with `make demo` (or `python examples/quickstart.py` once brisklet is
installed). It takes about seven seconds.
"""

import logging
import time
from datetime import datetime

import brisklet

# Job failures are reported through `logging` (logger "brisklet.job"), with
# the job's name, the attempt and the traceback.
logging.basicConfig(format="  [log] %(threadName)s %(levelname)s %(message)s")


def local(unix_seconds):
    """A list_jobs() time (decimal Unix seconds as text) in local time."""
    if unix_seconds is None:
        return "-"
    return datetime.fromtimestamp(int(unix_seconds)).strftime("%Y-%m-%d %H:%M:%S")


def show(scheduler, title, columns):
    print(f"\n{title}")
    rows = []
    for job in scheduler.list_jobs():
        row = dict(job, last_run_at=local(job["last_run_at"]),
                   next_run_at=local(job["next_run_at"]))
        rows.append([str(row[c]) if row[c] is not None else "-" for c in columns])
    widths = [max(len(c), *(len(r[i]) for r in rows)) for i, c in enumerate(columns)]
    print("  " + "  ".join(c.ljust(w) for c, w in zip(columns, widths)).rstrip())
    for row in rows:
        print("  " + "  ".join(v.ljust(w) for v, w in zip(row, widths)).rstrip())


# --- 1. Registering ----------------------------------------------------------

scheduler = brisklet.Scheduler(max_workers=2)


def heartbeat():
    print(f"  heartbeat at {time.strftime('%H:%M:%S')}")


# Direct form: registers at once and returns the job id.
heartbeat_id = scheduler.every("1s", heartbeat)


# Decorator form: registers when applied and hands the function back.
@scheduler.cron("0 9 * * 1-5")  # weekdays at 09:00 local time
def morning_report():
    print("  good morning")


@scheduler.cron("* * * * *")  # every minute, at second 0
def every_minute():
    print(f"  every_minute at {time.strftime('%H:%M:%S')}")


show(scheduler, "Registered (list_jobs(), times in local time):",
     ("name", "schedule", "next_run_at"))
print("\nmorning_report is still a plain function:", morning_report.__name__)

for mistake in (lambda: scheduler.every("5 s", heartbeat),
                lambda: scheduler.cron("0 9 * * MON", heartbeat),
                lambda: scheduler.remove_job("no-such-id")):
    try:
        mistake()
    except (ValueError, KeyError) as e:
        print(f"{type(e).__name__}: {e.args[0]}")

# --- 2. run() blocks until a job calls shutdown() -----------------------------

print("\nrun() until the third heartbeat stops it:")
beats = []


def count_and_stop():
    beats.append(1)
    if len(beats) == 3:
        print("  third beat: shutdown() from inside a job")
        scheduler.shutdown()  # returns at once; run() returns when the job ends


scheduler.every("1s", count_and_stop)
scheduler.run()
print("run() returned")

# --- 3. In the background, with a failure and its retry ----------------------

print("\nA new scheduler in the background for 3.5 seconds:")
background = brisklet.Scheduler(max_workers=2)
background.every("1s", heartbeat)
background.cron("* * * * *", every_minute)
attempts = []


@background.every("1s", max_retries=1, retry_backoff=0.2)
def flaky():
    # Fails on its first attempt of every tick; the retry succeeds.
    attempts.append(1)
    if len(attempts) % 2 == 1:
        raise ConnectionError("the network blinked")
    print("  flaky succeeded on its retry")


@background.every("2s")
def broken():
    raise ValueError("this job always fails")


background.start_background()  # returns at once; the loop has its own thread
time.sleep(3.5)
background.shutdown()  # waits for running callbacks to finish

show(background, "After 3.5 seconds:",
     ("name", "schedule", "run_count", "error_count", "last_run_at", "next_run_at",
      "last_error"))
print("\n(every_minute runs when a minute begins; if none began during the demo,"
      "\nits run_count is 0 and next_run_at says when it will.)")
