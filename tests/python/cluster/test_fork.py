"""A forked child is a replica of its own and leaves the parent's state alone."""

import gc
import json
import os
import select
import signal
import time

import pytest
from test_leases import wait_until

# These tests fork pytest's own process on purpose, threads and all; the
# child runs only what the test gives it.
pytestmark = pytest.mark.filterwarnings(
    "ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")


def in_child(steps):
    """Forks; the child runs ``steps(say, hear)`` and exits.

    Returns (pid, hear, go_on) for the parent: ``hear`` reads the child's
    next message, failing after a while so that a stuck child fails the test
    instead of hanging it; ``go_on`` lets the child continue.
    """
    to_parent, from_child = os.pipe()
    to_child, from_parent = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(to_parent)
            os.close(from_parent)
            with open(from_child, "w") as out, open(to_child) as inp:

                def say(**facts):
                    out.write(json.dumps(facts) + "\n")
                    out.flush()

                steps(say, inp.readline)
            status = 0
        finally:
            os._exit(status)
    os.close(from_child)
    os.close(to_child)
    pending = [b""]

    def hear(timeout=10.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in pending[0]:
            ready, _, _ = select.select([to_parent], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(to_parent, 4096) if ready else b""
            if not chunk:
                os.kill(pid, signal.SIGKILL)
                raise AssertionError("the child is stuck or gone" if not ready else "the child died")
            pending[0] += chunk
        line, _, pending[0] = pending[0].partition(b"\n")
        return json.loads(line)

    def go_on():
        os.write(from_parent, b"go\n")

    return pid, hear, go_on


def reap(pid, timeout=5.0):
    """The child's exit code; a child that does not finish in time is killed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def test_forked_child_has_its_own_owner_leases_and_connections(make_coordinator, inspector, key):
    coordinator = make_coordinator(lease_ttl=5.0)
    store = coordinator.store
    tick = int(time.time())
    assert list(store.claim_many([(key, tick, 2)], 5.0)) == [(True, 0)]
    parent_owner = store.owner
    parent_connections = inspector.connections_of(parent_owner)
    assert parent_connections

    def child(say, hear):
        say(owner=store.owner)
        say(
            won_parent_tick=list(store.claim_many([(key, tick, 2)], 5.0)),
            won_new_tick=list(store.claim_many([(key, tick + 1, 2)], 5.0)),
            # The parent's lease: not the child's to renew or release.
            renewed_parent_lease=list(store.renew_many([(key, 0)], 5.0)),
        )
        store.release_many([(key, 0)])
        hear()
        coordinator.close()
        gc.collect()
        say(closed=True)

    pid, hear, go_on = in_child(child)
    try:
        first = hear()
        assert first["owner"] != parent_owner
        second = hear()
        assert second == {"won_parent_tick": [[False, None]], "won_new_tick": [[True, 1]],
                          "renewed_parent_lease": [False]}
        assert inspector.lease_owner(key, 1) == first["owner"]
        assert inspector.connections_of(first["owner"])  # the child connected by itself
        go_on()
        assert hear() == {"closed": True}
    finally:
        status = reap(pid)
    assert status == 0

    # The child closed its own connections, none of the parent's; the
    # parent's lease is still the parent's.
    assert wait_until(lambda: not inspector.connections_of(first["owner"]), timeout=2)
    assert set(parent_connections) <= set(inspector.connections_of(parent_owner))
    assert inspector.lease_owner(key, 0) == parent_owner
    assert list(store.renew_many([(key, 0)], 5.0)) == [True]
    assert list(store.claim_many([(key, tick + 2, 2)], 5.0)) == [(True, None)]
