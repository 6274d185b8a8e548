"""Without a callback, every() returns a decorator, not a job id."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass

job_id: str = scheduler.every("5s")  # expect-error
