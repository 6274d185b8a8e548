"""A listener that takes no event."""

import brisklet

scheduler = brisklet.Scheduler()


def on_anything() -> None:
    pass


scheduler.add_listener(on_anything)  # expect-error
