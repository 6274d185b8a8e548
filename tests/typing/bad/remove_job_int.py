"""A job id that is not text."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass

scheduler.remove_job(123)  # expect-error
