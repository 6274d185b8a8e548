"""Importing brisklet in a subinterpreter is refused with ImportError.

The module keeps process-wide state (its types, the fork handlers, the exit
gate), so a second interpreter would share it with the main one. The refusal
must be a clear ImportError, as often as it is tried, and must leave the
main interpreter's module working, whichever interpreter imported first.

Interpreters are made through whatever this CPython has: _xxsubinterpreters
up to 3.12, _interpreters from 3.13, concurrent.interpreters from 3.14. An
"isolated" interpreter has its own GIL (3.12 on); a "legacy" one shares the
main interpreter's.
"""

import importlib.util
import re
import sys

import pytest

from procs import Batch, assert_clean, lines

BATCH = Batch()


@pytest.fixture(scope="module", autouse=True)
def programs():
    BATCH.start()
    yield
    BATCH.close()

HAS_API = any(importlib.util.find_spec(name) for name in ("_interpreters", "_xxsubinterpreters"))

REFUSAL = re.compile(
    r"ImportError: (brisklet cannot be imported in a subinterpreter: .+"
    r"|module brisklet does not support loading in subinterpreters)"
)

PROGRAM = '''
import os, sys

order, config = sys.argv[1:3]

def new_interpreter(config):
    """A function running code in a new interpreter of that configuration."""
    if config == "isolated":
        try:
            from concurrent import interpreters
        except ImportError:
            pass
        else:
            return interpreters.create().exec
    try:
        import _interpreters
    except ImportError:
        import _xxsubinterpreters as xx
        if sys.version_info >= (3, 12):
            iid = xx.create(isolated=config == "isolated")
        else:  # before 3.12 every interpreter shares the GIL
            iid = xx.create()
        return lambda code: xx.run_string(iid, code)
    iid = _interpreters.create(config)
    return lambda code: _interpreters.run_string(iid, code)

ATTEMPT = """
import os
for _ in range(2):
    try:
        import brisklet
    except BaseException as exc:
        outcome = type(exc).__name__ + ": " + str(exc)
    else:
        outcome = "imported"
    os.write({fd}, (outcome + "\\\\n").encode())
"""

if order == "main-first":
    import brisklet

for _ in range(2):  # two interpreters, one after the other
    r, w = os.pipe()
    new_interpreter(config)(ATTEMPT.format(fd=w))
    os.close(w)
    with os.fdopen(r) as attempts:
        sys.stdout.write(attempts.read())

import brisklet
s = brisklet.Scheduler(max_workers=1)
calls = []
s.every("1s", lambda: (calls.append(1), s.shutdown()))
s.run()
print("main interpreter ran", len(calls), "job;", brisklet.Scheduler.__module__)
'''

CONFIGS = [
    pytest.param("legacy"),
    pytest.param("isolated", marks=pytest.mark.skipif(
        sys.version_info < (3, 12), reason="an interpreter's own GIL came with 3.12")),
]
ORDERS = ["main-first", "subinterpreter-first"]
for order in ORDERS:
    for config in ("legacy", "isolated") if sys.version_info >= (3, 12) else ("legacy",):
        BATCH.add((order, config), PROGRAM, args=(order, config))


@pytest.mark.skipif(not HAS_API, reason="this CPython has no way to make an interpreter")
@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("order", ORDERS)
def test_import_in_a_subinterpreter_is_refused_and_the_main_one_keeps_working(order, config):
    proc = BATCH.result((order, config))
    assert_clean(proc)
    *attempts, last = lines(proc.stdout)
    assert len(attempts) == 4, proc.stdout
    for attempt in attempts:
        assert REFUSAL.fullmatch(attempt), attempt
    if config == "legacy":
        # Past CPython's own checks, brisklet refuses with its own words.
        assert attempts[0].startswith("ImportError: brisklet cannot be imported in a subinterpreter")
    assert last == "main interpreter ran 1 job; brisklet"
