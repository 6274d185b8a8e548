"""An interval given as a number of seconds instead of text."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass

scheduler.every(5, heartbeat)  # expect-error
