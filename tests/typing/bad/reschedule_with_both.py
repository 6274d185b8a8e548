"""A new schedule given as an interval and a cron expression at once."""

import brisklet

scheduler = brisklet.Scheduler()


def heartbeat() -> None:
    pass


job_id = scheduler.every("5s", heartbeat)
scheduler.reschedule_job(job_id, every="10s", cron="* * * * *")  # expect-error
