"""cron() with no expression."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass

scheduler.cron(callback=heartbeat)  # expect-error
