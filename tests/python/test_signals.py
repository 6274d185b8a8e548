"""Signals while run() blocks the main thread.

run() lets Python's signal handlers run while it waits. A handler that
returns leaves the loop alone; one that raises stops it as shutdown() would
(nothing new is dispatched, running callbacks are waited for) and run() then
raises what the handler raised. A second raise while run() waits for the
callbacks stops the wait. Each case is a program of its own, whose exit
status and output are those of a plain script interrupted the same way.
"""

import signal

import pytest

from procs import DEFAULT_SIGINT, Batch, assert_clean, lines, program, run_script

BATCH = Batch()


@pytest.fixture(scope="module", autouse=True)
def programs():
    BATCH.start()
    yield
    BATCH.close()


TRACEBACK = "Traceback (most recent call last):"


def line_of(source, text):
    """1-based line number of the only line of `source` that is `text`."""
    found = [n for n, line in enumerate(source.splitlines(), 1) if line.strip() == text]
    assert len(found) == 1, found
    return found[0]


def traceback_skeleton(stderr):
    """stderr without the source and caret lines, which CPython shows for -c
    code from 3.13 on and not before."""
    return [line for line in lines(stderr) if not line.startswith("    ")]


IDLE_RUN = DEFAULT_SIGINT + """\
import brisklet, os, signal, sys, threading, time
s = brisklet.Scheduler(max_workers=1)
s.every("1h", print)
{handler}
threading.Timer(0.3, os.kill, (os.getpid(), signal.{signal})).start()
s.run()
print("returned", flush=True)
"""

# What a plain script does when the same signal reaches it in a C call that
# blocks: the reference for run() where the handler raises.
IDLE_SLEEP = IDLE_RUN.replace("s.run()", "time.sleep(30)")

RAISE_LOOKUP = "raise LookupError('from the handler')"
HANDLERS = {
    "default": "",
    "exits": "signal.signal(signal.SIGTERM, lambda n, f: sys.exit(5))",
    "raises": f"def on_usr1(n, f):\n    {RAISE_LOOKUP}\nsignal.signal(signal.SIGUSR1, on_usr1)",
    "shuts-down": "signal.signal(signal.SIGTERM, lambda n, f: s.shutdown())",
}


def expected_skeleton(source, call, parts):
    def shown(part):
        if part == "<call>":
            return f'  File "<string>", line {line_of(source, call)}, in <module>'
        if part == "<handler>":
            return f'  File "<string>", line {line_of(source, RAISE_LOOKUP)}, in on_usr1'
        return part

    return [shown(part) for part in parts]


IDLE_CASES = {
    # id: signal, handler, exit status, stdout, stderr without source lines
    "sigint-default": ("SIGINT", "default", -signal.SIGINT, "",
                       [TRACEBACK, "<call>", "KeyboardInterrupt"]),
    "handler-exits": ("SIGTERM", "exits", 5, "", []),
    "handler-raises": ("SIGUSR1", "raises", 1, "",
                       [TRACEBACK, "<call>", "<handler>", "LookupError: from the handler"]),
    "handler-shuts-down": ("SIGTERM", "shuts-down", 0, "returned\n", []),
}
IDLE_PROGRAMS = {}  # (case, "run" or "sleep"): the call that blocks in it
for case, (sig, handler, status, *_) in IDLE_CASES.items():
    BATCH.add((case, "run"), IDLE_RUN.format(signal=sig, handler=HANDLERS[handler]))
    IDLE_PROGRAMS[case, "run"] = "s.run()"
    if status != 0:  # a handler that raises ends a plain script the same way
        BATCH.add((case, "sleep"), IDLE_SLEEP.format(signal=sig, handler=HANDLERS[handler]))
        IDLE_PROGRAMS[case, "sleep"] = "time.sleep(30)"


@pytest.mark.parametrize("key", IDLE_PROGRAMS, ids="-".join)
def test_a_signal_ends_an_idle_run_as_it_ends_a_plain_script(key):
    sig, handler, status, stdout, stderr_parts = IDLE_CASES[key[0]]
    proc = BATCH.result(key)
    assert_clean(proc, status)
    assert proc.stdout == stdout
    assert traceback_skeleton(proc.stderr) == expected_skeleton(
        BATCH.source(key), IDLE_PROGRAMS[key], stderr_parts
    ), proc.stderr


# `long` interrupts itself on its first call and goes on for 1.5 s, over
# the next tick of `short` (due 1 s later), which must not be dispatched.
DURING_A_JOB = BATCH.add("during_a_job", program(DEFAULT_SIGINT, """
    import brisklet, os, signal, time
    s = brisklet.Scheduler(max_workers=2)
    marks = []
    def long():
        marks.append("long start")
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1.5)
        marks.append("long end")
    def short():
        marks.append("short")
    s.every("1s", long)
    s.every("1s", short)
    try:
        s.run()
    except KeyboardInterrupt:
        print(sorted(marks[:2]), marks[2:], flush=True)
        print(sorted((j["name"], j["run_count"], j["error_count"], j["running"])
                     for j in s.list_jobs()), flush=True)
        raise
    """))


def test_sigint_during_a_job_waits_for_it_books_it_and_dispatches_nothing_new():
    source = BATCH.source(DURING_A_JOB)
    proc = BATCH.result(DURING_A_JOB)
    assert_clean(proc, -signal.SIGINT)
    assert lines(proc.stdout) == [
        "['long start', 'short'] ['long end']",
        "[('long', 1, 0, 0), ('short', 1, 0, 0)]",
    ]
    assert traceback_skeleton(proc.stderr) == [
        TRACEBACK,
        f'  File "<string>", line {line_of(source, "s.run()")}, in <module>',
        "KeyboardInterrupt",
    ], proc.stderr


# The first retry would wait 2 to 4 s; the interrupt comes 0.2 s into it.
DURING_A_RETRY_WAIT = BATCH.add("during_a_retry_wait", program(DEFAULT_SIGINT, """
    import brisklet, os, signal, threading, time
    s = brisklet.Scheduler(max_workers=1)
    attempts = []
    def failing():
        attempts.append(time.monotonic())
        if len(attempts) == 1:
            threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        raise ValueError(f"attempt {len(attempts)}")
    s.every("1s", failing, max_retries=3, retry_backoff=4)
    try:
        s.run()
    except KeyboardInterrupt:
        waited = time.monotonic() - attempts[0]
        (job,) = s.list_jobs()
        print(len(attempts), job["run_count"], job["error_count"], job["running"],
              job["last_error"])
        print("prompt" if waited < 1.0 else f"late: {waited:.2f} s")
    """))


def test_sigint_during_a_retry_wait_ends_the_wait_and_books_the_tick():
    proc = BATCH.result(DURING_A_RETRY_WAIT)
    assert_clean(proc)
    assert lines(proc.stdout) == ["1 0 1 0 ValueError: attempt 1", "prompt"]
    assert proc.stderr.count("ValueError: attempt 1\n") == 1


SIGTERM_SHUTS_DOWN = BATCH.add("sigterm_shuts_down", program("""
    import brisklet, os, signal, time
    s = brisklet.Scheduler(max_workers=1)
    def on_term(signum, frame):
        print("SIGTERM handled", flush=True)
        s.shutdown()
        print("shutdown returned in the handler", flush=True)
    signal.signal(signal.SIGTERM, on_term)
    def work():
        print("work start", flush=True)
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(0.5)
        print("work end", flush=True)
    s.every("1s", work)
    s.run()
    (job,) = s.list_jobs()
    print("run returned", job["run_count"], job["error_count"], job["running"])
    """))


def test_sigterm_handler_that_shuts_down_ends_run_normally_after_the_running_job():
    proc = BATCH.result(SIGTERM_SHUTS_DOWN)
    assert_clean(proc)
    assert proc.stderr == ""
    assert lines(proc.stdout) == [
        "work start",
        "SIGTERM handled",
        "shutdown returned in the handler",
        "work end",
        "run returned 1 0 0",
    ]


HANDLER_RETURNS = BATCH.add("handler_returns", program("""
    import brisklet, os, signal, time
    s = brisklet.Scheduler(max_workers=1)
    ticks = []
    handled = []
    signal.signal(signal.SIGUSR1, lambda n, f: handled.append(len(ticks)))
    def tick():
        ticks.append(1)
        if len(ticks) == 1:
            os.kill(os.getpid(), signal.SIGUSR1)
        else:
            s.shutdown()
    s.every("1s", tick)
    s.run()
    print("handled after tick", handled, "ticks", len(ticks))
    """))


def test_a_handler_that_returns_leaves_the_loop_running():
    proc = BATCH.result(HANDLER_RETURNS)
    assert_clean(proc)
    assert proc.stdout == "handled after tick [1] ticks 2\n"


# The job interrupts twice, 0.3 s apart, then sleeps for 5 s. The first
# interrupt starts the wait for it; the second ends that wait at once.
SECOND_SIGINT = BATCH.add("second_sigint", program(DEFAULT_SIGINT, """
    import brisklet, os, signal, time
    s = brisklet.Scheduler(max_workers=1)
    sent = []
    def long():
        print("long start", flush=True)
        for _ in range(2):
            time.sleep(0.3)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
        print("long end", flush=True)
    s.every("1s", long)
    try:
        s.run()
    finally:
        late = time.monotonic() - sent[-1]
        print(len(sent), "prompt" if late < 0.5 else f"late: {late:.2f} s", flush=True)
    """))


def test_a_second_sigint_stops_waiting_for_a_long_job():
    source = BATCH.source(SECOND_SIGINT)
    proc = BATCH.result(SECOND_SIGINT)
    assert_clean(proc, -signal.SIGINT)
    assert lines(proc.stdout) == ["long start", "2 prompt"]
    # The second interrupt is raised while the first is being handled.
    assert traceback_skeleton(proc.stderr) == [
        "KeyboardInterrupt",
        "",
        "During handling of the above exception, another exception occurred:",
        "",
        TRACEBACK,
        f'  File "<string>", line {line_of(source, "s.run()")}, in <module>',
        "KeyboardInterrupt",
    ], proc.stderr


def test_sigint_reaches_an_idle_run_within_about_a_tenth_of_a_second():
    proc = run_script(
        program(DEFAULT_SIGINT, """
        import brisklet, os, signal, threading, time
        latencies = []
        for _ in range(8):
            s = brisklet.Scheduler(max_workers=1)
            s.every("1h", print)
            sent = []
            def interrupt():
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
            threading.Timer(0.13, interrupt).start()
            try:
                s.run()
            except KeyboardInterrupt:
                latencies.append(time.monotonic() - sent[0])
        print(" ".join(f"{1000 * t:.0f}" for t in sorted(latencies)))
        """)
    )
    assert_clean(proc)
    latencies_ms = [int(t) for t in proc.stdout.split()]
    assert len(latencies_ms) == 8
    # The loop looks every 100 ms; the rest is the machine's scheduling.
    assert latencies_ms[len(latencies_ms) // 2] <= 150, latencies_ms
    assert latencies_ms[-1] <= 300, latencies_ms


OTHER_THREAD = BATCH.add("other_thread", program(DEFAULT_SIGINT, """
    import brisklet, os, signal, threading, time
    s = brisklet.Scheduler(max_workers=1)
    ticks = []
    s.every("1s", lambda: ticks.append(time.monotonic()))
    outcome = []
    def runner():
        try:
            outcome.append(s.run())
        except BaseException as exc:
            outcome.append(repr(exc))
    t = threading.Thread(target=runner)
    t.start()
    time.sleep(0.2)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
    except KeyboardInterrupt:
        interrupted = time.monotonic()
        print("main thread interrupted", flush=True)
    time.sleep(2.0)
    print("ticks after the interrupt:", sum(t > interrupted for t in ticks) >= 1)
    s.shutdown()
    t.join(5)
    print("run returned", outcome)
    """))


def test_run_on_another_thread_is_not_touched_by_signals():
    proc = BATCH.result(OTHER_THREAD)
    assert_clean(proc)
    assert lines(proc.stdout) == [
        "main thread interrupted",
        "ticks after the interrupt: True",
        "run returned [None]",
    ]
