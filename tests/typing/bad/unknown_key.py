"""A key that list_jobs() entries do not have."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass

runs = scheduler.list_jobs()[0]["runs"]  # expect-error
