"""A scheduler in cluster mode against the real engines, in this process."""

import threading

import pytest


def test_shutdown_leaves_no_thread_lease_or_connection_behind(server, inspector, key):
    import brisklet
    from brisklet import cluster

    if not hasattr(brisklet, "Scheduler"):
        pytest.skip("needs the native module")

    before = {t.ident for t in threading.enumerate()}
    coordinator = cluster.Coordinator(cluster.connect(server.url), lease_ttl=5.0)
    owner = coordinator.store.owner
    s = brisklet.Scheduler(max_workers=2, cluster=coordinator)
    started = threading.Event()
    release = threading.Event()

    def long_run():
        started.set()
        release.wait(5)

    s.every("1s", long_run, key=key)
    s.start_background()
    try:
        assert started.wait(5)
        # The run holds its lease, through the replica's one connection.
        assert inspector.lease_owner(key, 0) == owner
        assert inspector.connections_of(owner)
        release.set()
    finally:
        s.shutdown()
    assert {t.ident for t in threading.enumerate()} <= before
    assert inspector.connections_of(owner) == []
    assert inspector.lease_owner(key, 0) is None
    job = s.list_jobs()[0]
    assert job["run_count"] >= 1 and job["error_count"] == 0
