"""A few seconds of real ticks in one background scheduler: an interval job
every second, an async job every second, and a cron job at a local minute
boundary that a TZ offset with seconds puts a few seconds ahead, then
shutdown() and a clean exit. Short on purpose: the aarch64 wheel runs it
under emulation too.
"""

import json

from procs import assert_clean, run_script

PROGRAM = """
import asyncio, json, math, os, sys, time

# Local time is UTC plus `east` seconds, so a local minute boundary falls
# where (t + east) % 60 == 0: here `lead` to `lead` + 1 s from now. Set
# before brisklet reads the zone.
lead, after = float(sys.argv[1]), float(sys.argv[2])
boundary = math.ceil(time.time() + lead)
os.environ["TZ"] = "ABC-0:00:%02d" % ((-boundary) % 60)

import brisklet

ran = {"every": [], "async": [], "cron": [], "boundary": boundary}
s = brisklet.Scheduler(max_workers=2)
s.every("1s", lambda: ran["every"].append(time.time()))
s.cron("* * * * *", lambda: ran["cron"].append(time.time()))

async def coroutine_job():
    await asyncio.sleep(0.01)
    ran["async"].append(time.time())

s.every("1s", coroutine_job)
s.start_background()
time.sleep(boundary - time.time() + after)
s.shutdown()
print(json.dumps(ran))
"""


def test_interval_async_and_cron_jobs_fire_on_real_ticks_then_shut_down():
    proc = run_script(PROGRAM, args=[2.5, 2.5], timeout=120)
    assert_clean(proc)
    ran = json.loads(proc.stdout.splitlines()[-1])

    assert len(ran["every"]) >= 2, ran
    assert len(ran["async"]) >= 2, ran
    assert len(ran["cron"]) == 1, ran
    # At the local minute, not at the scheduler's start.
    assert ran["cron"][0] >= ran["boundary"] - 0.05, ran
