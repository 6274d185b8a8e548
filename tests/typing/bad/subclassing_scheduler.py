"""The classes are final."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass


class MyScheduler(brisklet.Scheduler):  # expect-error
    pass
