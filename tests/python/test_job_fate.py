"""A job's failure never decides what happens to the process.

Whatever a job raises (KeyboardInterrupt and SystemExit included) and
whatever hooks the program installed, the job's tick is booked as a failure
and the process exits with its own status, also when it ends while such
jobs keep failing. Registration lets the interrupts through, and a removed
job's callable does not outlive its last run.
"""

import pytest

from procs import Batch, assert_clean, lines, program

BATCH = Batch()


@pytest.fixture(scope="module", autouse=True)
def programs():
    BATCH.start()
    yield
    BATCH.close()


# Hooks a program may install to end itself on an uncaught exception.
HOOKS = {
    "sys.excepthook": "sys.excepthook = leave",
    "threading.excepthook": "threading.excepthook = leave",
    "sys.unraisablehook": "sys.unraisablehook = leave",
}

HOOKED = """
import brisklet, sys, threading, time
mode = sys.argv[1]
def leave(*args):
    sys.exit(7)
{hook}
s = brisklet.Scheduler(max_workers=2)
def failing():
    raise ValueError("job failed")
job = s.every("1s", failing)
def booked():
    return [j for j in s.list_jobs() if j["id"] == job][0]
if mode == "run":
    def stop():
        while booked()["error_count"] == 0:
            time.sleep(0.01)
        s.shutdown()
    s.every("1s", stop)
    s.run()
else:
    s.start_background()
    while booked()["error_count"] == 0:
        time.sleep(0.01)
    s.shutdown()
print(booked()["error_count"], booked()["last_error"])
"""

for hook, line in HOOKS.items():
    for mode in ("background", "run"):
        BATCH.add(("hooked", hook, mode), program(HOOKED.format(hook=line)), args=(mode,))


@pytest.mark.parametrize("mode", ["background", "run"])
@pytest.mark.parametrize("hook", HOOKS)
def test_a_hook_that_exits_does_not_let_a_failing_job_end_the_process(hook, mode):
    proc = BATCH.result(("hooked", hook, mode))
    assert_clean(proc)
    assert proc.stdout == "1 ValueError: job failed\n"
    assert proc.stderr.count("ValueError: job failed\n") == 1


# Jobs raising what ends a program when the main thread raises it.
RAISING = """
import brisklet, sys, time
mode = sys.argv[1]
s = brisklet.Scheduler(max_workers=4)
def interrupt():
    raise KeyboardInterrupt
def exit_3():
    sys.exit(3)
def exit_text():
    raise SystemExit("bye")
def generator_exit():
    raise GeneratorExit
jobs = [s.every("1s", fn) for fn in (interrupt, exit_3, exit_text, generator_exit)]
def failed():
    return [j["error_count"] for j in s.list_jobs() if j["id"] in jobs]
def wait_for_failures():
    while min(failed()) == 0:
        time.sleep(0.01)
if mode == "run":
    def stop():
        wait_for_failures()
        s.shutdown()
    s.every("1s", stop)
    s.run()
    print("run returned")
else:
    s.start_background()
    wait_for_failures()
    if mode == "background":
        s.shutdown()
for j in sorted(s.list_jobs(), key=lambda j: j["name"]):
    if j["id"] in jobs:
        print(j["name"], j["run_count"], j["error_count"] >= 1, j["last_error"])
print("main done", flush=True)
# In "left-running", the process ends here while the jobs keep failing.
"""

for mode in ("background", "run", "left-running"):
    BATCH.add(("raising", mode), program(RAISING), args=(mode,))


@pytest.mark.parametrize("mode", ["background", "run", "left-running"])
def test_interrupts_and_exits_raised_by_jobs_are_failures_and_the_process_goes_on(mode):
    proc = BATCH.result(("raising", mode))
    assert_clean(proc)
    assert lines(proc.stdout) == (["run returned"] if mode == "run" else []) + [
        "exit_3 0 True SystemExit: 3",
        "exit_text 0 True SystemExit: bye",
        "generator_exit 0 True GeneratorExit: ",
        "interrupt 0 True KeyboardInterrupt: ",
        "main done",
    ]
    for shown in ("KeyboardInterrupt\n", "SystemExit: 3\n", "SystemExit: bye\n",
                  "GeneratorExit\n"):
        assert shown in proc.stderr


class NamedBy:
    """A callable whose __name__ raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    @property
    def __name__(self):
        raise self.exc

    def __call__(self):
        pass


REGISTER = {
    "every": lambda s, fn: s.every("1s", fn),
    "cron": lambda s, fn: s.cron("* * * * *", fn),
    "every-decorator": lambda s, fn: s.every("1s")(fn),
    "cron-decorator": lambda s, fn: s.cron("* * * * *")(fn),
}


@pytest.mark.parametrize("register", REGISTER)
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit], ids=lambda e: e.__name__)
def test_an_interrupt_while_naming_the_job_propagates_and_registers_nothing(s, register, exc):
    with pytest.raises(exc):
        REGISTER[register](s, NamedBy(exc()))
    assert s.list_jobs() == []


@pytest.mark.parametrize("register", REGISTER)
@pytest.mark.parametrize("exc", [AttributeError, ValueError, RecursionError],
                         ids=lambda e: e.__name__)
def test_an_ordinary_error_while_naming_the_job_gives_the_name_job(s, register, exc):
    REGISTER[register](s, NamedBy(exc("no name")))
    assert [j["name"] for j in s.list_jobs()] == ["job"]


# A job removed while it runs: its callable goes once the run ends, without
# another call into brisklet, while the main thread runs plain Python code
# (busy, or sleeping in short steps) or blocks in run().
RELEASED = """
import brisklet, sys, threading, time, weakref
remover, main = sys.argv[1:3]
s = brisklet.Scheduler(max_workers=1)
running, finished = threading.Event(), threading.Event()

class Job:
    def __call__(self):
        running.set()
        if remover == "itself":
            s.remove_job(job_id)
        time.sleep(0.3)
        finished.set()

job = Job()
ref = weakref.ref(job)
job_id = s.every("1s", job)
del job

def remove_when_running():
    running.wait(5)
    s.remove_job(job_id)

if main == "run":
    def check():
        # At the tick after the removal: well over a second since the end.
        print("released" if ref() is None else "still held", flush=True)
        s.shutdown()
    s.every("2s", check)
    if remover == "other-thread":
        threading.Thread(target=remove_when_running).start()
    s.run()
else:
    s.start_background()
    if remover == "main-thread":
        remove_when_running()
    elif remover == "other-thread":
        threading.Thread(target=remove_when_running).start()
    if main == "busy":  # the main thread never waits: it holds the GIL
        while not finished.is_set():
            pass
    else:
        finished.wait(5)
    ended = time.monotonic()
    while ref() is not None and time.monotonic() - ended < 3:
        if main == "busy":
            sum(range(1000))
        else:
            time.sleep(0.01)
    waited = time.monotonic() - ended
    print("released" if ref() is None and waited < 1.2 else f"still held after {waited:.1f} s")
    s.shutdown()
"""

RELEASE_CASES = [
    (remover, main)
    for main in ("busy", "sleeping", "run")
    for remover in ("itself", "main-thread", "other-thread")
    if not (main == "run" and remover == "main-thread")  # the main thread is in run()
]
for remover, main in RELEASE_CASES:
    BATCH.add(("released", remover, main), program(RELEASED), args=(remover, main))


@pytest.mark.parametrize(
    "remover, main",
    RELEASE_CASES,
    ids=[f"{r}-{m}" for r, m in RELEASE_CASES],
)
def test_a_job_removed_while_it_runs_releases_its_callable_after_the_run(remover, main):
    proc = BATCH.result(("released", remover, main))
    assert_clean(proc)
    assert proc.stdout == "released\n"
    assert proc.stderr == ""

