"""Small Python programs run in a fresh interpreter, each with a time bound,
for behaviour that involves the whole process: signals, fork, exit status.

A hang fails the test through subprocess.TimeoutExpired instead of hanging
the run, and a crash shows as an exit status and a sign on standard error.
A module's programs run several at once (`Batch`): most of their time is
spent waiting for ticks, and the suite runs on six interpreters.
"""

import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

CRASH_SIGNS = ("terminate called", "Fatal Python error", "Segmentation fault", "Aborted",
               "core dumped")

# Put first in a program that sends itself SIGINT. CPython installs this
# handler at start-up unless SIGINT is ignored, as it is for a command that a
# non-interactive shell starts in the background; a test run started that
# way must still see Ctrl-C behave as it does for a user at a terminal.
DEFAULT_SIGINT = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"

# From 3.12 os.fork() warns (DeprecationWarning, shown for __main__) when the
# process has other threads, as it does with a running loop; the programs
# that fork on purpose keep standard error for what they check.
QUIET_FORK = (
    "import warnings; warnings.filterwarnings('ignore', category=DeprecationWarning, "
    "message='.*fork')\n"
)


def program(*parts):
    """The text of a program made of `parts` (DEFAULT_SIGINT, QUIET_FORK, the
    body), each dedented."""
    return "".join(textwrap.dedent(part) for part in parts)


def run_script(source, timeout=20, args=(), env=None, cwd=None, chatter=None):
    """Runs the program and returns its subprocess.CompletedProcess.

    With `chatter` (a line prefix), the lines of both streams that start
    with it are dropped by grep, in processes of their own, before this
    process reads the rest: a program that writes without pause then waits
    on a reader that keeps up, not on this busy one, however loaded it is.
    """
    command = [sys.executable, "-c", textwrap.dedent(source), *map(str, args)]
    if chatter is None:
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              env=env, cwd=cwd)
    drop = ["grep", "-v", "-e", "^" + chatter]
    with subprocess.Popen(drop, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True) as out, \
         subprocess.Popen(drop, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True) as err:
        try:
            status = subprocess.run(command, stdout=out.stdin, stderr=err.stdin,
                                    timeout=timeout, env=env, cwd=cwd).returncode
        finally:
            out.stdin.close()
            err.stdin.close()
        # grep ends at the end of its input, which came with the program's end.
        kept = out.stdout.read(), err.stdout.read()
        return subprocess.CompletedProcess(command, status, *kept)


def tail(text, size=3000):
    return text if len(text) <= size else "..." + text[-size:]


def assert_clean(proc, status=0):
    shown = f"exit {proc.returncode}\nstdout: {tail(proc.stdout)}\nstderr: {tail(proc.stderr)}"
    assert proc.returncode == status, shown
    for sign in CRASH_SIGNS:
        assert sign not in proc.stderr, shown


def lines(text):
    return text.splitlines()


class Batch:
    """The programs of one test module, started together when the module's
    first test is set up, several at a time: most of them spend their time
    waiting for ticks. Each test then waits for its own program only.

        BATCH = Batch()
        SLOW = BATCH.add("slow", program(...))

        @pytest.fixture(scope="module", autouse=True)
        def programs():
            BATCH.start()
            yield
            BATCH.close()

        def test_slow():
            proc = BATCH.result(SLOW)
    """

    def __init__(self, workers=16):
        self._workers = workers
        self._calls = {}
        self._pool = None
        self._futures = {}

    def add(self, name, source, **kwargs):
        assert name not in self._calls, name
        self._calls[name] = dict(source=source, **kwargs)
        return name

    def source(self, name):
        return self._calls[name]["source"]

    def start(self):
        if self._pool is None:
            self._pool = ThreadPoolExecutor(max_workers=self._workers)
            for key, call in self._calls.items():
                self._futures[key] = self._pool.submit(lambda c=call: run_script(**c))

    def result(self, name):
        self.start()
        return self._futures[name].result()

    def close(self):
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
