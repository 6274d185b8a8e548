"""The decorator form on a function that needs an argument."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass


@scheduler.every("5s")  # expect-error
def greet(name: str) -> None:
    print(name)
