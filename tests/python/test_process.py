"""Behaviour that involves the whole process: standard error, signals, exit.

Each case runs a small script in a fresh interpreter with a time bound, so a
hang or a crash fails the test instead of the test run.
"""

import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

CRASH_SIGNS = ("terminate called", "Fatal Python error", "Segmentation fault", "Aborted")


def run_script(source, timeout=20, args=()):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def assert_clean(proc, status=0):
    assert proc.returncode == status, proc.stderr
    for sign in CRASH_SIGNS:
        assert sign not in proc.stderr


def test_each_failed_attempt_prints_one_traceback():
    proc = run_script(
        """
        import brisklet, time
        s = brisklet.Scheduler(max_workers=1)
        calls = []
        def flaky():
            calls.append(1)
            raise ValueError(f"attempt {len(calls)}")
        job = s.every("1s", flaky, max_retries=2, retry_backoff=0)
        s.start_background()
        while len(calls) < 3:
            time.sleep(0.01)
        s.shutdown()
        print(s.list_jobs()[0]["last_error"])
        """
    )
    assert_clean(proc)
    assert proc.stdout.strip() == "ValueError: attempt 3"
    assert proc.stderr.count("Traceback (most recent call last):") == 3
    for n in (1, 2, 3):
        assert f"ValueError: attempt {n}\n" in proc.stderr
    assert 'in flaky' in proc.stderr


@pytest.mark.parametrize("mode", ["run", "background"])
def test_system_exit_in_a_job_is_an_ordinary_failure(mode):
    proc = run_script(
        f"""
        import brisklet, sys, time
        s = brisklet.Scheduler(max_workers=2)
        def leave():
            sys.exit(3)
        def stop_later():
            time.sleep(0.2)
            s.shutdown()
        job = s.every("1s", leave)
        if "{mode}" == "run":
            s.every("1s", stop_later)
            s.run()
        else:
            s.start_background()
            time.sleep(1.5)
            s.shutdown()
        print([j for j in s.list_jobs() if j["id"] == job][0]["last_error"])
        print("still alive")
        """
    )
    assert_clean(proc)
    assert proc.stdout.splitlines() == ["SystemExit: 3", "still alive"]
    assert "SystemExit: 3" in proc.stderr


def test_a_dropped_scheduler_keeps_running_its_jobs():
    proc = run_script(
        """
        import brisklet, gc, threading, time
        fired = threading.Event()
        def make():
            s = brisklet.Scheduler(max_workers=1)
            dec = s.every("1s")
            s.start_background()
            return dec
        dec = make()
        gc.collect()
        dec(fired.set)  # the decorator still reaches the detached loop's table
        print("fired" if fired.wait(5) else "silent")
        """
    )
    assert_clean(proc)
    assert proc.stdout.strip() == "fired"


def test_worker_threads_are_named():
    # Linux keeps 15 bytes of a thread name, so "brisklet-worker-<i>" shows
    # as its first 15 bytes.
    proc = run_script(
        """
        import brisklet, ctypes, threading, time
        libc = ctypes.CDLL(None)
        libc.pthread_self.restype = ctypes.c_ulong
        libc.pthread_getname_np.argtypes = [ctypes.c_ulong, ctypes.c_char_p, ctypes.c_size_t]
        seen = set()
        def record():
            buf = ctypes.create_string_buffer(32)
            libc.pthread_getname_np(libc.pthread_self(), buf, 32)
            seen.add((threading.get_native_id(), buf.value.decode()))
            time.sleep(0.3)
        s = brisklet.Scheduler(max_workers=3)
        for _ in range(3):
            s.every("1s", record)
        s.start_background()
        time.sleep(1.5)
        s.shutdown()
        print(len({tid for tid, _ in seen}), sorted({name for _, name in seen}))
        """
    )
    assert_clean(proc)
    assert proc.stdout.strip() == "3 ['brisklet-worker']"


EXIT_SCRIPT = """
import brisklet, sys, time
mode, delay = sys.argv[1], float(sys.argv[2])
s = brisklet.Scheduler(max_workers=3)
def busy_python():
    end = time.monotonic() + 0.4
    while time.monotonic() < end:
        pass
def sleepy():
    time.sleep(0.4)
def failing():
    raise ValueError("x")
for fn in (busy_python, sleepy, failing, lambda: None):
    s.every("1s", fn)
s.start_background()
if mode == "dropped":
    del s
time.sleep(delay)
print("main done", flush=True)
"""


def test_process_exits_promptly_while_a_background_loop_runs():
    # The main thread ends at varied moments: before the first tick, while
    # callbacks run (Python code, sleeping, failing), and between ticks.
    cases = [(mode, 0.3 + 0.09 * k) for k in range(12) for mode in ("kept", "dropped")]

    def one(case):
        mode, delay = case
        return case, run_script(EXIT_SCRIPT, timeout=15, args=(mode, str(delay)))

    with ThreadPoolExecutor(max_workers=4) as pool:
        for (mode, delay), proc in pool.map(one, cases):
            assert_clean(proc), (mode, delay)
            assert proc.stdout == "main done\n", (mode, delay, proc.stderr)
