"""max_workers given as text."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass

other = brisklet.Scheduler(max_workers="4")  # expect-error
