"""A method name with a typo."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass

scheduler.list_job()  # expect-error
