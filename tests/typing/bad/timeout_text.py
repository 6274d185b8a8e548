"""A timeout given as text instead of seconds."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass

scheduler.every("5s", heartbeat, timeout="1s")  # expect-error
