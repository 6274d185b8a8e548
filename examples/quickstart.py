"""A first look at brisklet: register jobs, list them, remove one, run them."""

import time

import brisklet

scheduler = brisklet.Scheduler(max_workers=2)


def heartbeat():
    print("still here")


# Direct form: registers at once and returns the job id.
heartbeat_id = scheduler.every("5s", heartbeat, max_retries=2, timeout=1.5)


# Decorator form: registers when applied and hands the function back.
@scheduler.cron("0 9 * * 1-5")
def morning_report():
    print("good morning")


@scheduler.every("1h", retry_backoff=0, max_instances=2)
def cleanup():
    print("tidying up")


def show(title, columns=("name", "schedule", "max_retries", "retry_backoff", "timeout",
                          "next_run_at")):
    print(f"\n{title}")
    rows = [[str(job[c]) for c in columns] for job in scheduler.list_jobs()]
    widths = [max(len(c), *(len(r[i]) for r in rows)) for i, c in enumerate(columns)]
    print("  ".join(c.ljust(w) for c, w in zip(columns, widths)).rstrip())
    for row in rows:
        print("  ".join(v.ljust(w) for v, w in zip(row, widths)).rstrip())


show("registered jobs (sorted by id):")

scheduler.remove_job(heartbeat_id)
show("after remove_job(heartbeat_id):")

for bad in (lambda: scheduler.every("5 s", heartbeat), lambda: scheduler.remove_job(heartbeat_id)):
    try:
        bad()
    except (ValueError, KeyError) as e:
        print(f"\n{type(e).__name__}: {e.args[0]}")

print("\nmorning_report is still a plain function:", morning_report.__name__)

# Running: a background loop on its own thread, three seconds of ticks.
print("\nrunning in the background for 3 seconds:")
ticks = []


@scheduler.every("1s")
def tick():
    ticks.append(time.strftime("%H:%M:%S"))
    print(f"  tick {len(ticks)} at {ticks[-1]}")


@scheduler.every("1s", max_retries=1, retry_backoff=0)
def flaky():
    # Its traceback goes to standard error, once per failed attempt.
    raise RuntimeError("the network is down")


scheduler.start_background()
time.sleep(3.3)
scheduler.shutdown()  # waits for running callbacks to finish

show("after three seconds:",
     ("name", "schedule", "run_count", "error_count", "last_run_at", "last_error"))
