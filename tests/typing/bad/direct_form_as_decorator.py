"""Passing the callback and using the result as a decorator: the direct form returns the job id, a str."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass


@scheduler.every("5s", heartbeat)  # expect-error
def again() -> None:
    pass
