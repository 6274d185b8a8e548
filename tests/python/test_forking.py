"""fork() with schedulers in the process.

The child gets every scheduler stopped: no loop, no workers, nothing running,
jobs and counters as they were, every method answering at once, nothing
run unless the child starts a loop of its own. The parent's loop goes on as
if nothing happened. Each case is a program that forks and reports, from
both sides, one JSON line; a child that hangs is killed and reported as
such, so a hang fails the test instead of the run.
"""

import ast
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest

from procs import QUIET_FORK, Batch, assert_clean, program, tail

BATCH = Batch()


@pytest.fixture(scope="module", autouse=True)
def programs():
    BATCH.start()
    yield
    BATCH.close()


# Shared by the programs: waiting for a child with a time limit, and what a
# child can see of its own threads.
HELPERS = """
import faulthandler, json, os, signal, sys, threading, time

def reap(pid, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"

def threads():
    return len(os.listdir("/proc/self/task"))

def settled_threads():
    # A joined thread can still be listed for a moment: the kernel wakes the
    # joiner before the thread's task is gone from /proc.
    wait_until(lambda: threads() == 1, 1.0)
    return threads()

def wait_until(predicate, limit=5.0):
    deadline = time.monotonic() + limit
    while True:
        met = predicate()
        if met or time.monotonic() >= deadline:
            return met
        time.sleep(0.01)

def report(side, **fields):
    sys.stdout.write(side + " " + json.dumps(fields) + "\\n")
    sys.stdout.flush()
"""


class Reports(dict):
    """A program's reports by side; a side that did not report fails the
    test with what the program wrote."""

    def __init__(self, proc):
        super().__init__()
        self.proc = proc

    def __missing__(self, side):
        raise AssertionError(f"no {side} report; exit {self.proc.returncode}\n"
                             f"stdout: {tail(self.proc.stdout)}\nstderr: {tail(self.proc.stderr)}")


def reports(proc):
    """The JSON lines of a program, by side ("parent", "child")."""
    found = Reports(proc)
    for line in proc.stdout.splitlines():
        side, _, fields = line.partition(" ")
        assert side not in found, proc.stdout
        found[side] = json.loads(fields)
    return found


APP_DIR = Path(__file__).with_name("gunicorn_app")


class Gunicorn:
    """gunicorn serving gunicorn_app on a free loopback port, its log read
    as it comes."""

    def __init__(self, tmp_path):
        self.record = tmp_path / "calls.txt"
        self.record.touch()
        env = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
        # gunicorn's control socket goes under $HOME: one per run.
        env.update(BRISKLET_RECORD=str(self.record), HOME=str(tmp_path))
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "gunicorn", "--preload", "--workers", "2",
             "--bind", "127.0.0.1:0", "--config", str(APP_DIR / "conf.py"),
             "--chdir", str(APP_DIR), "app:application"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, env=env,
        )
        self.log = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.append(line.rstrip("\n"))

    def wait_for(self, predicate, limit=15.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            found = predicate()
            if found:
                return found
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("gunicorn did not get there:\n" + "\n".join(self.log))

    def logged(self, pattern):
        return [m for line in self.log if (m := re.search(pattern, line))]

    def booted(self):
        return {int(m.group(1)) for m in self.logged(r"Booting worker with pid: (\d+)")}

    def calls(self):
        return [int(line) for line in self.record.read_text().split()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(5)


@pytest.fixture
def gunicorn(tmp_path):
    pytest.importorskip("gunicorn", reason="gunicorn is installed for the test runs")
    server = Gunicorn(tmp_path)
    yield server
    server.stop()


def thread_names(pid):
    return [(task / "comm").read_text().strip() for task in Path(f"/proc/{pid}/task").iterdir()]


def get_pid(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as response:
        return int(response.read())


# First in the module, so that it runs while the programs below do.
def test_gunicorn_workers_run_the_jobs_the_preloading_master_only_made(gunicorn):
    listening = gunicorn.wait_for(lambda: gunicorn.logged(r"Listening at: \S+:(\d+) "))
    port = int(listening[0].group(1))
    master = gunicorn.proc.pid
    workers = gunicorn.wait_for(lambda: len(gunicorn.booted()) == 2 and gunicorn.booted())

    # Each worker serves, and runs the job every second.
    served = {get_pid(port) for _ in range(6)}
    assert served <= workers
    gunicorn.wait_for(lambda: all(gunicorn.calls().count(w) >= 2 for w in workers))
    assert master not in gunicorn.calls()
    # The master made the scheduler and never started it: no thread of ours.
    assert not [name for name in thread_names(master) if name.startswith("brisklet")]
    assert any(name.startswith("brisklet") for name in thread_names(min(workers)))

    # New workers forked by a reload run the jobs as well.
    gunicorn.proc.send_signal(signal.SIGHUP)
    gunicorn.wait_for(lambda: len(gunicorn.booted()) == 4)
    reloaded = gunicorn.booted() - workers
    gunicorn.wait_for(lambda: all(gunicorn.calls().count(w) >= 1 for w in reloaded))
    assert get_pid(port) in reloaded

    # SIGTERM: the workers exit with their loops running, the master follows.
    sent = time.monotonic()
    gunicorn.proc.send_signal(signal.SIGTERM)
    assert gunicorn.proc.wait(timeout=15) == 0, "\n".join(gunicorn.log)
    assert time.monotonic() - sent < 5.0
    gunicorn.stop()
    log = "\n".join(gunicorn.log)
    assert master not in gunicorn.calls()
    assert {int(m.group(1)) for m in gunicorn.logged(r"Worker exiting \(pid: (\d+)\)")} >= reloaded
    assert "Shutting down: Master" in log
    for sign in ("Traceback", "WORKER TIMEOUT", "SIGKILL", "[ERROR]", "Fatal Python error",
                 "Segmentation fault"):
        assert sign not in log, log
    # No worker lives on to run the job.
    for pid in workers | reloaded:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
    count = len(gunicorn.calls())
    time.sleep(1.2)
    assert len(gunicorn.calls()) == count


# The moment of the fork: with the loop idle between ticks, while a job
# sleeps, and while a failing job waits before its retry. `beat` runs every
# second beside it, in the parent only until the child starts a loop.
MOMENTS = {
    "idle": """
def work():
    calls.append((os.getpid(), "work"))
    started.set()
opts = {}
""",
    "mid-job": """
def work():
    calls.append((os.getpid(), "work"))
    started.set()
    time.sleep(0.6)
opts = {}
""",
    "mid-retry-wait": """
def work():
    calls.append((os.getpid(), "work"))
    started.set()
    raise ValueError("attempt %d" % sum(1 for c in calls if c[1] == "work"))
opts = {"max_retries": 2, "retry_backoff": 1}  # waits 0.5-1 s, then 1-2 s
""",
}

# In the child, after checking: it starts a loop of its own, in the
# background or with run() (a job of the child ends it), or it shuts the
# scheduler down, which returns at once and is final there too.
CHILD_STARTS = {
    "background": """
    s.start_background()
    ran = wait_until(lambda: any(p == me for p, n in calls if n == "beat"), 3)
    s.shutdown()
    shutdown_took = 0.0  # waited for the child's own loop
""",
    "run": """
    s.every("1s", lambda: (calls.append((me, "stopper")), s.shutdown()))
    s.run()
    ran = any(p == me for p, n in calls if n == "beat")
    s.shutdown()
    shutdown_took = 0.0  # waited for the child's own loop
""",
    "shutdown": """
    t1 = time.monotonic()
    s.shutdown()
    shutdown_took = time.monotonic() - t1
    s.start_background()
    ran = wait_until(lambda: any(p == me for p, n in calls if n == "beat"), 1.2)
""",
}

FORK_AT = """
calls = []
started = threading.Event()
{moment}
s = brisklet.Scheduler(max_workers=2)
def beat():
    calls.append((os.getpid(), "beat"))
s.every("1s", beat)
s.every("1s", work, **opts)
s.start_background()
started.wait(5)
time.sleep(0.2)
# beat's tick of this second is over (under load it may take longer than
# 0.2 s), so that only `work` is in flight at the fork.
wait_until(lambda: all(j["running"] == 0 for j in s.list_jobs() if j["name"] == "beat"), 2)
before = {{j["name"]: j for j in s.list_jobs()}}
pid = os.fork()
if pid == 0:
    me = os.getpid()
    # A child that hangs shows where, before reap() kills it (a handler in
    # C: no thread of its own, nothing that run() would see).
    faulthandler.register(signal.SIGALRM)
    signal.alarm(8)
    t0 = time.monotonic()
    after = {{j["name"]: j for j in s.list_jobs()}}
    changed = {{name: {{k: [v, after[name][k]] for k, v in job.items() if after[name][k] != v}}
               for name, job in before.items()}}
    extra = s.every("1s", lambda: calls.append((me, "extra")))
    listed = len(s.list_jobs())
    s.remove_job(extra)
    prompt = time.monotonic() - t0 < 0.5
    alone = threads()
    time.sleep(1.3)  # the next tick of both jobs falls due meanwhile
    ran_unstarted = sorted({{n for p, n in calls if p == me}})
{child_starts}
    report("child", changed=changed, listed=listed, prompt=prompt, threads=alone,
           ran_unstarted=ran_unstarted, ran_after_start=ran, threads_at_end=settled_threads(),
           shutdown_prompt=shutdown_took < 0.3)
    os._exit(0)
status = reap(pid)
time.sleep(1.0)
# The tick in flight at the fork ends in the parent (a retrying one may take
# 3 s in all).
wait_until(lambda: [j["run_count"] + j["error_count"] for j in s.list_jobs()
                    if j["name"] == "work"] >= [1], 5)
s.shutdown()
mine = [n for p, n in calls if p == os.getpid()]
jobs = {{j["name"]: j for j in s.list_jobs()}}
report("parent", status=status,
       counts={{name: [mine.count(name), j["run_count"], j["error_count"], j["running"]]
               for name, j in jobs.items()}},
       last_error=jobs["work"]["last_error"])
"""

FORK_CASES = [(moment, start) for moment in MOMENTS for start in CHILD_STARTS]
for moment, start in FORK_CASES:
    BATCH.add(
        ("fork", moment, start),
        program(QUIET_FORK, "import brisklet\n", HELPERS,
                FORK_AT.format(moment=MOMENTS[moment], child_starts=CHILD_STARTS[start])),
    )


@pytest.mark.parametrize("moment, start", FORK_CASES, ids=["-".join(c) for c in FORK_CASES])
def test_the_child_gets_a_stopped_scheduler_and_the_parent_goes_on(moment, start):
    proc = BATCH.result(("fork", moment, start))
    assert_clean(proc)
    found = reports(proc)
    child, parent = found["child"], found["parent"]

    # Everything as in the parent at the fork, except that nothing runs.
    running_at_fork = {"idle": 0, "mid-job": 1, "mid-retry-wait": 1}[moment]
    expected_change = {"running": [running_at_fork, 0]} if running_at_fork else {}
    assert child["changed"] == {"beat": {}, "work": expected_change}
    assert child["listed"] == 3
    assert child["prompt"] is True
    assert child["threads"] == 1  # no loop thread, no worker
    assert child["ran_unstarted"] == []
    # A loop the child starts runs the jobs, and goes away with shutdown();
    # one shut down first never starts.
    assert child["ran_after_start"] is (start != "shutdown")
    assert child["threads_at_end"] == 1
    assert child["shutdown_prompt"] is True

    assert parent["status"] == 0
    counts = parent["counts"]
    # Every call the parent made is booked once, the one in flight at the
    # fork included; nothing is left running after shutdown().
    beat_calls, beat_runs, beat_errors, beat_running = counts["beat"]
    assert beat_calls == beat_runs and beat_errors == 0 and beat_running == 0
    assert beat_calls >= 3  # ticks at 1, 2, 3 s before the child ended, and on
    work_calls, work_runs, work_errors, work_running = counts["work"]
    assert work_running == 0
    if moment == "mid-retry-wait":
        # The tick that was waiting at the fork made its other attempts.
        # shutdown() may have cut a later tick's wait short.
        assert work_calls >= 3 and work_runs == 0 and 1 <= work_errors
        assert work_calls <= 3 * work_errors
        assert parent["last_error"] == f"ValueError: attempt {work_calls}"
    else:
        assert work_calls == work_runs and work_errors == 0 and work_calls >= 2


# Ticks of the parent's loop, timed: none lost, none doubled by the fork.
PARENT_TICKS = BATCH.add("parent-ticks", program(QUIET_FORK, "import brisklet\n", HELPERS, """
s = brisklet.Scheduler(max_workers=2)
times = []
s.every("1s", lambda: times.append(time.monotonic()))
def sleepy():
    time.sleep(0.4)
s.every("1s", sleepy)
t0 = time.monotonic()
s.start_background()
statuses = []
for delay in (1.2, 0.25, 0.3, 0.5, 0.35):  # idle, mid-job and between
    time.sleep(delay)
    pid = os.fork()
    if pid == 0:
        os._exit(0 if all(j["running"] == 0 for j in s.list_jobs()) else 3)
    statuses.append(reap(pid))
time.sleep(max(0.0, 4.5 - (time.monotonic() - t0)))
s.shutdown()
(beat,) = [j for j in s.list_jobs() if j["name"] == "<lambda>"]
report("parent", statuses=statuses, first=times[0] - t0, count=len(times),
       run_count=beat["run_count"], gaps=[b - a for a, b in zip(times, times[1:])])
"""))


def test_the_parents_loop_keeps_its_exact_ticks_across_forks():
    proc = BATCH.result(PARENT_TICKS)
    assert_clean(proc)
    parent = reports(proc)["parent"]
    assert parent["statuses"] == [0] * 5
    # Ticks at 1, 2, 3 and 4 s after start, each once.
    assert parent["count"] == parent["run_count"] == 4, parent
    assert 0.9 < parent["first"] < 1.3, parent
    assert all(0.8 < gap < 1.2 for gap in parent["gaps"]), parent


# A signal handler forks while run() blocks the main thread: in the child,
# run() returns at once (its loop stayed in the parent), and the child goes
# on with a stopped scheduler; the parent's run() goes on.
FORK_IN_RUN = BATCH.add("fork-in-run", program(QUIET_FORK, "import brisklet\n", HELPERS, """
s = brisklet.Scheduler(max_workers=1)
parent = os.getpid()
beats = []
def beat():
    beats.append(os.getpid())
    if os.getpid() == parent and len(beats) == 3:
        s.shutdown()
s.every("1s", beat)
forked = []
def on_usr1(signum, frame):
    forked.append(time.monotonic())
    forked.append(os.fork())
signal.signal(signal.SIGUSR1, on_usr1)
threading.Timer(1.4, os.kill, (parent, signal.SIGUSR1)).start()
s.run()
if os.getpid() != parent:
    returned = time.monotonic() - forked[0]
    me = os.getpid()
    alone = threads()
    time.sleep(1.2)
    quiet = me not in beats
    s.start_background()
    ran = wait_until(lambda: me in beats, 3)
    s.shutdown()
    report("child", returned_promptly=returned < 0.5, threads=alone, quiet=quiet, ran=ran)
    os._exit(0)
status = reap(forked[1])
report("parent", status=status, beats=beats.count(parent))
"""))


def test_a_fork_from_a_signal_handler_inside_run_ends_run_in_the_child_only():
    proc = BATCH.result(FORK_IN_RUN)
    assert_clean(proc)
    found = reports(proc)
    assert found["child"] == {"returned_promptly": True, "threads": 1, "quiet": True,
                              "ran": True}
    assert found["parent"] == {"status": 0, "beats": 3}


# The main thread forks while run() blocks another thread: in the child that
# thread and its loop are gone, so the scheduler starts anew there.
FORK_BESIDE_RUN = BATCH.add("fork-beside-run", program(QUIET_FORK, "import brisklet\n", HELPERS, """
s = brisklet.Scheduler(max_workers=1)
calls = []
s.every("1s", lambda: calls.append(os.getpid()))
runner = threading.Thread(target=s.run)
runner.start()
wait_until(lambda: calls, 5)
pid = os.fork()
if pid == 0:
    me = os.getpid()
    jobs = s.list_jobs()
    try:
        s.start_background()
        started = "started"
    except RuntimeError as exc:
        started = str(exc)
    ran = wait_until(lambda: me in calls, 3)
    s.shutdown()
    report("child", running=[j["running"] for j in jobs], started=started, ran=ran,
           threads=threads())
    os._exit(0)
status = reap(pid)
before = calls.count(os.getpid())
wait_until(lambda: calls.count(os.getpid()) > before, 3)
s.shutdown()
runner.join(5)
report("parent", status=status, went_on=calls.count(os.getpid()) > before,
       run_ended=not runner.is_alive())
"""))


def test_a_fork_beside_a_foreground_run_leaves_the_child_free_to_start():
    proc = BATCH.result(FORK_BESIDE_RUN)
    assert_clean(proc)
    found = reports(proc)
    assert found["child"] == {"running": [0], "started": "started", "ran": True, "threads": 1}
    assert found["parent"] == {"status": 0, "went_on": True, "run_ended": True}


# A job forks: the child is the worker's thread, alone. It finds the
# scheduler stopped and can start it again.
FORK_IN_JOB = BATCH.add("fork-in-job", program(QUIET_FORK, "import brisklet\n", HELPERS, """
s = brisklet.Scheduler(max_workers=2)
parent = os.getpid()
calls = []
children = []
def forking():
    calls.append((os.getpid(), "forking"))
    if len(children):
        return
    pid = os.fork()
    if pid:
        children.append(pid)
        return
    me = os.getpid()
    jobs = s.list_jobs()
    extra = s.every("1s", lambda: calls.append((me, "extra")))
    s.remove_job(extra)
    s.shutdown()
    alone = threads()
    s2 = brisklet.Scheduler(max_workers=1)
    s2.every("1s", lambda: calls.append((me, "fresh")))
    s2.start_background()
    ran = wait_until(lambda: (me, "fresh") in calls, 3)
    s2.shutdown()
    report("child", running=[j["running"] for j in jobs], threads=alone, ran=ran,
           unstarted=sorted({n for p, n in calls if p == me} - {"forking", "fresh"}))
    os._exit(0)
s.every("1s", forking)
s.every("1s", lambda: calls.append((os.getpid(), "beat")))
s.start_background()
wait_until(lambda: children, 5)
status = reap(children[0])
time.sleep(1.0)
s.shutdown()
report("parent", status=status, beats=sum(1 for c in calls if c == (parent, "beat")) >= 2)
"""))


def test_a_fork_inside_a_job_leaves_the_child_a_stopped_scheduler():
    proc = BATCH.result(FORK_IN_JOB)
    assert_clean(proc)
    found = reports(proc)
    # The forking job itself was running in the parent; in the child it is
    # the thread that goes on, and no tick is running there.
    assert found["child"] == {"running": [0, 0], "threads": 1, "ran": True, "unstarted": []}
    assert found["parent"] == {"status": 0, "beats": True}


# Stopped for good before the fork: stopped in the child as well.
SHUT_DOWN_BEFORE = BATCH.add("shut-down-before", program(QUIET_FORK, "import brisklet\n", HELPERS, """
calls = []
ran = brisklet.Scheduler(max_workers=1)
ran.every("1s", lambda: calls.append((os.getpid(), "ran")))
ran.start_background()
wait_until(lambda: calls, 5)
ran.shutdown()
never = brisklet.Scheduler(max_workers=1)
never.every("1s", lambda: calls.append((os.getpid(), "never")))
never.shutdown()
pid = os.fork()
if pid == 0:
    me = os.getpid()
    # A child that hangs shows where, before reap() kills it (a handler in
    # C: no thread of its own, nothing that run() would see).
    faulthandler.register(signal.SIGALRM)
    signal.alarm(8)
    t0 = time.monotonic()
    for s in (ran, never):
        s.run()  # returns at once: there is no restart
        s.start_background()
    started = time.monotonic() - t0
    time.sleep(1.5)
    for s in (ran, never):
        s.shutdown()
    report("child", prompt=started < 0.3, ran=sorted({n for p, n in calls if p == me}),
           threads=threads())
    os._exit(0)
report("parent", status=reap(pid))
"""))


def test_a_scheduler_shut_down_before_the_fork_stays_shut_down_in_the_child():
    proc = BATCH.result(SHUT_DOWN_BEFORE)
    assert_clean(proc)
    found = reports(proc)
    assert found["child"] == {"prompt": True, "ran": [], "threads": 1}
    assert found["parent"] == {"status": 0}


# multiprocessing with the fork start method: a Process, and a Pool whose
# workers are replaced after each task, so that most forks come from the
# pool's own handler thread while the parent's loop runs.
MULTIPROCESSING = BATCH.add("multiprocessing", program(QUIET_FORK, "import brisklet\n", HELPERS, """
import multiprocessing as mp

calls = []
s = brisklet.Scheduler(max_workers=2)
s.every("1s", lambda: calls.append(os.getpid()))
def sleepy():
    time.sleep(0.3)
s.every("1s", sleepy)
s.start_background()
wait_until(lambda: calls, 5)

def look():
    return ([j["running"] for j in s.list_jobs()], threads() == 1, os.getpid() not in calls)

def in_process(queue):
    state = look()
    s.start_background()
    ran = wait_until(lambda: os.getpid() in calls, 3)
    s.shutdown()
    queue.put(state + (ran,))

def in_pool(_):
    return look()

ctx = mp.get_context("fork")
queue = ctx.Queue()
p = ctx.Process(target=in_process, args=(queue,))
p.start()
from_process = queue.get(timeout=10)
p.join(10)
with ctx.Pool(2, maxtasksperchild=1) as pool:
    from_pool = pool.map(in_pool, range(6), chunksize=1)
before = len(calls)
wait_until(lambda: len(calls) > before, 3)
s.shutdown()
report("parent", process=[p.exitcode, from_process], pool=from_pool,
       parent_ticks_went_on=len(calls) > before)
"""), timeout=40)


def test_multiprocessing_with_fork_gives_each_child_a_stopped_scheduler():
    proc = BATCH.result(MULTIPROCESSING)
    assert_clean(proc)
    parent = reports(proc)["parent"]
    assert parent["process"] == [0, [[0, 0], True, True, True]]
    assert parent["pool"] == [[[0, 0], True, True]] * 6
    assert parent["parent_ticks_went_on"] is True


# Fifty forks in a row while two schedulers are busy: jobs calculating,
# sleeping and failing, and a thread registering, removing and listing
# jobs all the time, so that forks land while the schedulers' locks are
# taken. Each child uses both schedulers and exits; none may hang.
FIFTY_FORKS = BATCH.add("fifty-forks", program(QUIET_FORK, "import brisklet\n", HELPERS, """
import logging, random
logging.getLogger("brisklet.job").disabled = True  # the failures are expected
a = brisklet.Scheduler(max_workers=3)
b = brisklet.Scheduler(max_workers=2)
def busy():
    end = time.monotonic() + 0.2
    while time.monotonic() < end:
        pass
def failing():
    raise ValueError("expected")
for fn in (busy, lambda: time.sleep(0.3), failing, lambda: None):
    a.every("1s", fn, max_instances=3)
    b.every("1s", fn, max_retries=1, retry_backoff=0.05)
stop = threading.Event()
def churn():
    while not stop.is_set():
        job = a.every("1s", object)
        b.list_jobs()
        a.remove_job(job)
churner = threading.Thread(target=churn)
churner.start()
a.start_background()
b.start_background()
time.sleep(1.05)
random.seed(5)
statuses = []
for _ in range(50):
    time.sleep(random.uniform(0, 0.03))
    pid = os.fork()
    if pid == 0:
        ok = True
        for s in (a, b):
            ok = ok and all(j["running"] == 0 for j in s.list_jobs())
            s.remove_job(s.every("1s", object))
            s.shutdown()
        os._exit(0 if ok and threads() == 1 else 3)
    statuses.append(reap(pid, 5.0))
stop.set()
churner.join(5)
a.shutdown()
b.shutdown()
report("parent", statuses={str(k): statuses.count(k) for k in set(statuses)})
"""), timeout=60)


def test_fifty_forks_in_a_row_from_a_busy_process_never_hang():
    proc = BATCH.result(FIFTY_FORKS)
    assert_clean(proc)
    assert reports(proc)["parent"] == {"statuses": {"0": 50}}


# A fork while a worker is inside an import leaves the child that module
# half imported, its lock held by a thread the child has not got: the
# child's first import of it waits forever. Workers therefore never import
# on the scheduler's own account (failure reports, coroutine jobs, timeouts,
# their own start and end); the thread that made the Scheduler has made
# those imports. Checked at the source: every import made on a thread other
# than the main one is recorded, in a program whose failures are the first
# in the process.
WORKER_IMPORTS = BATCH.add("worker-imports", program("""
import asyncio, sys, threading, time
seen = []
class Recorder:
    def find_spec(self, name, path=None, target=None):
        thread = threading.current_thread().name
        if not thread.startswith("MainThread"):
            seen.append((name, thread))
        return None
sys.meta_path.insert(0, Recorder())
import brisklet
s = brisklet.Scheduler(max_workers=4)
def failing():
    raise ValueError("first failure in this process")
async def awaiting():
    await asyncio.sleep(0)
async def failing_later():
    await asyncio.sleep(0)
    raise KeyError("k")
def slow():
    time.sleep(0.5)
s.every("1s", failing, max_retries=1, retry_backoff=0)
s.every("1s", awaiting)
s.every("1s", failing_later)
s.every("1s", slow, timeout=0.1)
s.start_background()
time.sleep(2.4)
s.shutdown()
jobs = {j["name"]: j for j in s.list_jobs()}
print({name: (j["run_count"], j["error_count"], j["timeout_count"]) for name, j in jobs.items()})
print(sorted(set(seen)))
"""))


def test_workers_import_nothing_on_the_schedulers_account():
    proc = BATCH.result(WORKER_IMPORTS)
    assert_clean(proc)
    counts, imports = map(ast.literal_eval, proc.stdout.splitlines())
    # Every kind of outcome happened, twice (a timeout is also an error).
    assert counts == {"failing": (0, 2, 0), "awaiting": (2, 0, 0),
                      "failing_later": (0, 2, 0), "slow": (0, 2, 2)}
    assert imports == []
