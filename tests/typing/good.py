"""A typed program using the whole public API, in both calling forms.

It must check clean with `mypy --strict` and pyright in strict mode against
the installed package (tests/typing/check.py). It also runs.
"""

from __future__ import annotations

import functools
from datetime import datetime
from collections.abc import Callable, Coroutine
from typing import TYPE_CHECKING, Any

import brisklet

if TYPE_CHECKING:
    from typing_extensions import assert_type

    from brisklet import EventInfo, JobInfo

scheduler = brisklet.Scheduler()
small = brisklet.Scheduler(max_workers=2)
positional = brisklet.Scheduler(1)


def heartbeat() -> None:
    print("still here")


def count_rows() -> int:
    return 3


class Poller:
    def __call__(self) -> str:
        return "polled"


def log_line(prefix: str, text: str = "") -> None:
    print(prefix, text)


# The direct form returns the job id.
job_id: str = scheduler.every("5s", heartbeat)
tuned: str = scheduler.every(
    "30s", count_rows, max_retries=3, retry_backoff=1, timeout=10.5, max_instances=2
)
scheduler.every("1m", Poller(), 1, 0.25, None, 1)
scheduler.every(interval="1h", callback=functools.partial(log_line, "hourly"))
scheduler.every("10s", lambda: None, timeout=None)
nightly: str = scheduler.cron("0 3 * * *", heartbeat, max_retries=2, timeout=60)
scheduler.cron(expression="*/15 * * * *", callback=count_rows)


# The decorator form hands the function back with its own type.
@scheduler.every("5s")
def tick() -> int:
    return 1


@scheduler.every("10s", max_retries=1, retry_backoff=0.1, timeout=2, max_instances=3)
def tock() -> str:
    return "tock"


@scheduler.cron("0 9 * * 1-5", None, 0)
def morning_report() -> None:
    pass


@scheduler.cron("0 * * * *")
async def refresh() -> None:
    pass


decorator: brisklet.JobDecorator = small.every("1s")
plain_function = decorator(heartbeat)
also_tick: int = tick()
also_tock: str = tock()
coroutine_function: Callable[[], Coroutine[Any, Any, None]] = refresh


def summary(job: JobInfo) -> str:
    parts: list[str] = [job["id"], job["name"], job["schedule"]]
    counts: int = job["run_count"] + job["error_count"] + job["max_retries"]
    counts += job["max_instances"] + job["running"] + job["coalesced_count"]
    counts += job["timeout_count"]
    enabled: bool = job["enabled"]
    backoff: float = job["retry_backoff"]
    timeout: float | None = job["timeout"]
    for text in (job["last_run_at"], job["next_run_at"], job["last_error"]):
        if text is not None:
            parts.append(text)
    return f"{parts} {counts} {enabled} {backoff} {timeout}"


jobs: list[JobInfo] = scheduler.list_jobs()
for job in jobs:
    print(summary(job))
    if job["next_run_at"] is not None:
        print(int(job["next_run_at"]))

# Managing jobs.
def send(address: str, *, retries: int = 0) -> None:
    print(address, retries)


mailer: str = scheduler.every("1m", send, args=("ops@example.com",), kwargs={"retries": 2})
scheduler.every("1m", send, kwargs={"address": "x", "retries": 1}, jitter=5.5, key="mail")
scheduler.cron("0 9 * * *", heartbeat, jitter=30, tz="Europe/Paris")
scheduler.cron("0 9 * * *", send, args=("a",), tz=None)
once: str = scheduler.at(1_900_000_000, heartbeat)
scheduler.at(datetime(2030, 1, 1, 9, 0), send, args=("b",), key="new-year")
scheduler.at(1.5e9, send, kwargs={"address": "c"})


@scheduler.every("1h", args=("weekly@example.com",), jitter=60)
def report(address: str) -> int:
    return len(address)


@scheduler.cron("0 8 * * 1", kwargs={"address": "x"}, tz="Asia/Tokyo")
def monday(address: str) -> None:
    print(address)


@scheduler.at(datetime.now())
def at_once() -> None:
    pass


@scheduler.at(2_000_000_000, args=(1,))
def later(n: int) -> int:
    return n


got: JobInfo = scheduler.get_job(mailer)
scheduler.pause_job(mailer)
scheduler.resume_job(mailer)
scheduler.run_job(mailer)
scheduler.reschedule_job(mailer, every="30s")
scheduler.reschedule_job(job_id=mailer, cron="*/5 * * * *")


def on_event(event: EventInfo) -> None:
    seconds: float | None = event["duration"]
    attempts: int | None = event["attempts"]
    if event["event"] == "failed" and event["error"] is not None:
        print(event["job_id"], event["name"], event["tick"], seconds, attempts, event["error"])


scheduler.add_listener(on_event)
scheduler.add_listener(print)
scheduler.remove_listener(on_event)

scheduler.remove_job(job_id)
version: str = brisklet.__version__ if hasattr(brisklet, "__version__") else "unknown"
exported: list[str] = brisklet.__all__

if TYPE_CHECKING:
    # The exact types, not merely compatible ones.
    assert_type(scheduler.every("5s", heartbeat), str)
    assert_type(scheduler.every("5s"), brisklet.JobDecorator)
    assert_type(scheduler.every("5s", None), brisklet.JobDecorator)
    assert_type(scheduler.cron("* * * * *", count_rows), str)
    assert_type(scheduler.cron("* * * * *", callback=None), brisklet.JobDecorator)
    assert_type(tick, Callable[[], int])
    assert_type(plain_function, Callable[[], None])
    assert_type(decorator(Poller()), Poller)
    assert_type(scheduler.list_jobs(), list[JobInfo])
    assert_type(scheduler.remove_job(job_id), None)
    assert_type(brisklet.Scheduler(), brisklet.Scheduler)
    assert_type(report("x"), int)  # the decorated function, unchanged
    assert_type(later(1), int)
    assert_type(at_once(), None)
    assert_type(scheduler.at(0, heartbeat), str)
    assert_type(scheduler.get_job(mailer), JobInfo)

small.start_background()
small.shutdown(wait=False)
small.shutdown(timeout=2.5)
small.shutdown()
positional.shutdown()
positional.run()  # returns at once: the scheduler was shut down
scheduler.shutdown()
