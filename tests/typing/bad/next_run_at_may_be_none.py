"""next_run_at is None for a cron expression that never matches: it must be checked before use."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass

when = int(scheduler.list_jobs()[0]["next_run_at"])  # expect-error
