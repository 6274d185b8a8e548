"""Arguments for a job given as a list instead of a tuple."""

import brisklet

scheduler = brisklet.Scheduler()


def greet(name: str) -> None:
    print(name)


scheduler.every("5s", greet, args=["world"])  # expect-error
