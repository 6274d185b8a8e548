"""One loop per scheduler, and shutdown() that waits for it.

A second run() or start_background() while a loop runs is refused, naming
where the running one is, and leaves that loop alone; no tick is ever run by
two loops. Every shutdown() from outside the scheduler's own threads returns
only once the loop and its running callbacks are done, however many threads
call it at once; from inside a job it returns at once. Each case is a
program of its own, so that a shutdown() that never returns fails the test
instead of hanging the run.
"""

import json

import pytest

from procs import Batch, assert_clean, program

BATCH = Batch()


@pytest.fixture(scope="module", autouse=True)
def programs():
    BATCH.start()
    yield
    BATCH.close()


HELPERS = """
import brisklet, json, sys, threading, time

def wait_until(predicate, limit=5.0):
    deadline = time.monotonic() + limit
    while True:
        met = predicate()
        if met or time.monotonic() >= deadline:
            return met
        time.sleep(0.005)

def attempt(call):
    try:
        return repr(call())
    except Exception as exc:
        return repr(exc)

def gaps_ok(times):
    return all(0.75 < b - a < 1.25 for a, b in zip(times, times[1:]))
"""

BACKGROUND = "RuntimeError('scheduler is already running in the background')"
FOREGROUND = "RuntimeError('scheduler is already running in the foreground')"

# The first loop runs in the background or in run() on a thread; then a
# second start is tried from the main thread, another thread, or a job.
REFUSED = HELPERS + """
first, second, where = sys.argv[1:4]
s = brisklet.Scheduler(max_workers=2)
ticks = []
refusal = []
def tick():
    ticks.append(time.monotonic())
    if where == "job" and len(ticks) == 1:
        refusal.append(attempt(getattr(s, second)))
s.every("1s", tick, max_instances=5)
if first == "background":
    s.start_background()
else:
    runner = threading.Thread(target=lambda: refusal.append(("run returned", attempt(s.run))))
    runner.start()
wait_until(lambda: ticks)
if where == "main":
    refusal.append(attempt(getattr(s, second)))
elif where == "thread":
    other = threading.Thread(target=lambda: refusal.append(attempt(getattr(s, second))))
    other.start()
    other.join(5)
wait_until(lambda: len(ticks) >= 3)  # the first loop goes on, alone
s.shutdown()
if first == "run":
    runner.join(5)
(job,) = s.list_jobs()
print(json.dumps({"refusal": refusal, "calls": len(ticks), "run_count": job["run_count"],
                  "gaps_ok": gaps_ok(ticks)}))
"""

REFUSALS = [
    # first loop, second call, called from, what it raises
    ("background", "run", "main", BACKGROUND),
    ("background", "run", "thread", BACKGROUND),
    ("background", "run", "job", BACKGROUND),
    ("background", "start_background", "main", BACKGROUND),
    ("background", "start_background", "job", BACKGROUND),
    ("run", "start_background", "main", FOREGROUND),
    ("run", "run", "main", FOREGROUND),
    ("run", "run", "thread", FOREGROUND),
    ("run", "start_background", "job", FOREGROUND),
    ("run", "run", "job", FOREGROUND),
]
for case in REFUSALS:
    BATCH.add(("refused",) + case[:3], program(REFUSED), args=case[:3])


@pytest.mark.parametrize("first, second, where, refusal", REFUSALS,
                         ids=["-".join(case[:3]) for case in REFUSALS])
def test_a_second_loop_is_refused_and_the_first_goes_on_alone(first, second, where, refusal):
    proc = BATCH.result(("refused", first, second, where))
    assert_clean(proc)
    result = json.loads(proc.stdout)
    expected = [refusal] + ([["run returned", "None"]] if first == "run" else [])
    assert result["refusal"] == expected
    assert result["calls"] == result["run_count"] == 3
    assert result["gaps_ok"] is True


# Eight threads race to start the same idle scheduler, in both ways: one
# wins. After shutdown(), starting again neither runs anything nor blocks.
RACE = BATCH.add("race", program(HELPERS, """
s = brisklet.Scheduler(max_workers=4)
ticks = []
s.every("1s", lambda: ticks.append(time.monotonic()), max_instances=8)
gate = threading.Barrier(8)
outcomes = []
def contender(call):
    gate.wait()
    outcomes.append(attempt(call))
threads = [threading.Thread(target=contender, args=(s.run if i % 2 else s.start_background,))
           for i in range(8)]
for t in threads:
    t.start()
time.sleep(3.5)
s.shutdown()
stopped = time.monotonic()
for t in threads:
    t.join(5)
late = []
t0 = time.monotonic()
for _ in range(20):
    late.append(attempt(s.run))
late.append(attempt(s.start_background))
restart_took = time.monotonic() - t0
time.sleep(1.2)
s.shutdown()
(job,) = s.list_jobs()
print(json.dumps({
    "outcomes": sorted(outcomes), "calls": len(ticks), "run_count": job["run_count"],
    "gaps_ok": gaps_ok(ticks), "after_shutdown": sum(t > stopped for t in ticks),
    "late": sorted(set(late)), "restart_prompt": restart_took < 0.5,
}))
"""))


def test_racing_starts_make_one_loop_and_no_tick_runs_twice():
    proc = BATCH.result(RACE)
    assert_clean(proc)
    result = json.loads(proc.stdout)
    winners = [o for o in result["outcomes"] if not o.startswith("RuntimeError")]
    assert winners == ["None"], result["outcomes"]  # start_background() or run() returning
    refused = set(result["outcomes"]) - {"None"}
    assert refused in ({BACKGROUND}, {FOREGROUND}), refused
    assert result["calls"] == result["run_count"] == 3
    assert result["gaps_ok"] is True
    assert result["after_shutdown"] == 0
    assert result["late"] == ["None"]
    assert result["restart_prompt"] is True


# Two threads call shutdown() at once while a callback runs: both return only
# after it did. The loop runs in the background or in run() on a third
# thread, which returns after the callback too.
SHUTDOWNS = HELPERS + """
mode = sys.argv[1]
s = brisklet.Scheduler(max_workers=2)
marks = {}
def slow():
    marks["started"] = time.monotonic()
    time.sleep(1.0)
    marks["ended"] = time.monotonic()
s.every("1s", slow)
if mode == "background":
    s.start_background()
else:
    runner = threading.Thread(target=lambda: (s.run(), marks.__setitem__("run", time.monotonic())))
    runner.start()
wait_until(lambda: "started" in marks)
time.sleep(0.2)
returned = []
callers = [threading.Thread(target=lambda: (s.shutdown(), returned.append(time.monotonic())))
           for _ in range(2)]
for t in callers:
    t.start()
for t in callers:
    t.join(5)
if mode == "run":
    runner.join(5)
ended = marks["ended"]
print(json.dumps({
    "returned": len(returned),
    "after_the_callback": all(t >= ended for t in returned),
    "promptly": all(t - ended < 0.3 for t in returned),
    "run_after_the_callback": marks.get("run", ended) >= ended,
}))
"""

for mode in ("background", "run"):
    BATCH.add(("shutdowns", mode), program(SHUTDOWNS), args=(mode,))


@pytest.mark.parametrize("mode", ["background", "run"])
def test_concurrent_shutdowns_all_wait_for_the_running_callback(mode):
    proc = BATCH.result(("shutdowns", mode))
    assert_clean(proc)
    assert json.loads(proc.stdout) == {"returned": 2, "after_the_callback": True,
                                       "promptly": True, "run_after_the_callback": True}


# A job calls shutdown() while another job is still running: its call returns
# at once; shutdown() from outside then waits for the other job (background),
# and run() returns after it.
FROM_A_JOB = HELPERS + """
mode = sys.argv[1]
s = brisklet.Scheduler(max_workers=2)
marks = {}
def slow():
    marks["slow started"] = time.monotonic()
    time.sleep(1.0)
    marks["slow ended"] = time.monotonic()
def stopper():
    wait_until(lambda: "slow started" in marks)
    t0 = time.monotonic()
    s.shutdown()
    marks["inside took"] = time.monotonic() - t0
s.every("1s", slow)
s.every("1s", stopper)
if mode == "background":
    s.start_background()
    wait_until(lambda: "inside took" in marks)
    s.shutdown()
else:
    s.run()
done = time.monotonic()
print(json.dumps({"inside_prompt": marks["inside took"] < 0.1,
                  "outside_after_slow": done >= marks["slow ended"],
                  "running": [j["running"] for j in s.list_jobs()]}))
"""

for mode in ("background", "run"):
    BATCH.add(("from-a-job", mode), program(FROM_A_JOB), args=(mode,))


@pytest.mark.parametrize("mode", ["background", "run"])
def test_shutdown_inside_a_job_returns_at_once_and_the_loop_still_waits(mode):
    proc = BATCH.result(("from-a-job", mode))
    assert_clean(proc)
    assert json.loads(proc.stdout) == {"inside_prompt": True, "outside_after_slow": True,
                                       "running": [0, 0]}


# Stopped for good: whatever is called after shutdown(), in any order, runs
# nothing and returns at once, as documented (docs/running.md, shutdown()).
AFTER_SHUTDOWN = BATCH.add("after-shutdown", program(HELPERS, """
s = brisklet.Scheduler(max_workers=1)
calls = []
s.every("1s", lambda: calls.append(1))
s.shutdown()
outcomes = []
t0 = time.monotonic()
for call in (s.start_background, s.start_background, s.run, s.shutdown, s.run,
             s.start_background, s.run):
    outcomes.append(call.__name__ + ": " + attempt(call))
took = time.monotonic() - t0
time.sleep(1.2)
s.shutdown()
print(json.dumps({"outcomes": outcomes, "prompt": took < 0.5, "calls": len(calls)}))
"""))


def test_starting_after_shutdown_neither_runs_nor_raises():
    proc = BATCH.result(AFTER_SHUTDOWN)
    assert_clean(proc)
    result = json.loads(proc.stdout)
    assert result["calls"] == 0
    assert result["prompt"] is True
    assert result["outcomes"] == [
        "start_background: None", "start_background: None", "run: None", "shutdown: None",
        "run: None", "start_background: None", "run: None",
    ]


# start_background() and shutdown() at the same instant, on sixty fresh
# schedulers: whichever comes first, nothing is left running afterwards and
# no job is ever called.
START_STOP_RACE = BATCH.add("start-stop-race", program(HELPERS, """
import os

def other_threads():
    # The racers are joined by then: any other thread is the scheduler's,
    # named or not yet named.
    main = threading.get_native_id()
    return [task for task in os.listdir("/proc/self/task") if int(task) != main]

calls = []
left_running = []
outcomes = set()
for round_ in range(60):
    s = brisklet.Scheduler(max_workers=1)
    s.every("1s", lambda: calls.append(1))
    gate = threading.Barrier(2)
    def contender(call):
        gate.wait()
        outcomes.add(call.__name__ + ": " + attempt(call))
    racers = [threading.Thread(target=contender, args=(call,))
              for call in (s.start_background, s.shutdown)]
    for t in racers:
        t.start()
    for t in racers:
        t.join(5)
    # A loop that sees the stop ends at once; a busy machine may take a moment.
    if not wait_until(lambda: not other_threads(), 5.0):
        left_running.append(round_)
        s.shutdown()
time.sleep(1.2)  # a tick of the last scheduler would have come by now
print(json.dumps({"left_running": left_running, "calls": len(calls),
                  "outcomes": sorted(outcomes)}))
"""))


def test_a_start_racing_shutdown_leaves_nothing_running():
    proc = BATCH.result(START_STOP_RACE)
    assert_clean(proc)
    assert json.loads(proc.stdout) == {
        "left_running": [], "calls": 0,
        "outcomes": ["shutdown: None", "start_background: None"],
    }
