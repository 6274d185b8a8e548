"""Counters are int."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass

total = scheduler.list_jobs()[0]["run_count"] + "x"  # expect-error
