"""A job callable that needs an argument the scheduler never passes."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass


def greet(name: str) -> None:
    print(name)


scheduler.every("5s", greet)  # expect-error
