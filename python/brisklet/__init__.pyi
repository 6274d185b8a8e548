from collections.abc import Callable
from datetime import datetime
from typing import Any, Literal, TypedDict, TypeVar, final, overload, type_check_only

from brisklet.cluster import ClusterStore, Coordinator
from brisklet.types import JobInfo as _JobInfo

__all__ = ["JobDecorator", "Scheduler"]

__version__: str

# Anything callable with no arguments; an `async def` function qualifies too
# (calling it makes a coroutine, which the scheduler awaits).
_Job = TypeVar("_Job", bound=Callable[[], object])
# A job given args= or kwargs= is called with them.
_JobWithArguments = TypeVar("_JobWithArguments", bound=Callable[..., object])

# For type checkers only (brisklet itself has no such attribute): the same
# type as brisklet.types.JobInfo, which is importable at run time.
@type_check_only
class JobInfo(_JobInfo):
    """One entry of `Scheduler.list_jobs()`; a plain dict at run time."""


@type_check_only
class EventInfo(TypedDict):
    """What a listener (`Scheduler.add_listener`) is called with."""

    event: Literal[
        "executed", "failed", "timed_out", "coalesced", "claimed_elsewhere", "unclaimed"
    ]
    job_id: str
    name: str
    tick: float
    attempts: int | None
    duration: float | None
    error: str | None

# Private: the native entry points of brisklet._aio and brisklet._events.
def _settle(execution: object, kind: int, detail: object, /) -> float | None: ...
def _call_again(execution: object, /) -> object: ...
def _execution_id(execution: object, /) -> int: ...
def _next_events(queue: object, /) -> list[EventInfo] | None: ...
def _close_events(queue: object, /) -> None: ...

@final
class JobDecorator:
    def __call__(self, callback: _Job) -> _Job: ...

@final
class Scheduler:
    def __new__(
        cls, max_workers: int = 4, *, cluster: str | ClusterStore | Coordinator | None = None
    ) -> Scheduler: ...
    @overload
    def every(
        self,
        interval: str,
        callback: Callable[[], object],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        key: str | None = None,
        args: tuple[()] = (),
        kwargs: None = None,
        jitter: float | None = None,
    ) -> str: ...
    @overload
    def every(
        self,
        interval: str,
        callback: Callable[..., object],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        key: str | None = None,
        args: tuple[Any, ...],
        kwargs: dict[str, Any] | None = None,
        jitter: float | None = None,
    ) -> str: ...
    @overload
    def every(
        self,
        interval: str,
        callback: Callable[..., object],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        key: str | None = None,
        args: tuple[Any, ...] = (),
        kwargs: dict[str, Any],
        jitter: float | None = None,
    ) -> str: ...
    @overload
    def every(
        self,
        interval: str,
        callback: None = None,
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        key: str | None = None,
        args: tuple[Any, ...],
        kwargs: dict[str, Any] | None = None,
        jitter: float | None = None,
    ) -> Callable[[_JobWithArguments], _JobWithArguments]: ...
    @overload
    def every(
        self,
        interval: str,
        callback: None = None,
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        key: str | None = None,
        args: tuple[Any, ...] = (),
        kwargs: dict[str, Any],
        jitter: float | None = None,
    ) -> Callable[[_JobWithArguments], _JobWithArguments]: ...
    @overload
    def every(
        self,
        interval: str,
        callback: None = None,
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        key: str | None = None,
        args: tuple[()] = (),
        kwargs: None = None,
        jitter: float | None = None,
    ) -> JobDecorator: ...
    @overload
    def cron(
        self,
        expression: str,
        callback: Callable[[], object],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        key: str | None = None,
        args: tuple[()] = (),
        kwargs: None = None,
        jitter: float | None = None,
        tz: str | None = None,
    ) -> str: ...
    @overload
    def cron(
        self,
        expression: str,
        callback: Callable[..., object],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        key: str | None = None,
        args: tuple[Any, ...],
        kwargs: dict[str, Any] | None = None,
        jitter: float | None = None,
        tz: str | None = None,
    ) -> str: ...
    @overload
    def cron(
        self,
        expression: str,
        callback: Callable[..., object],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        key: str | None = None,
        args: tuple[Any, ...] = (),
        kwargs: dict[str, Any],
        jitter: float | None = None,
        tz: str | None = None,
    ) -> str: ...
    @overload
    def cron(
        self,
        expression: str,
        callback: None = None,
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        key: str | None = None,
        args: tuple[Any, ...],
        kwargs: dict[str, Any] | None = None,
        jitter: float | None = None,
        tz: str | None = None,
    ) -> Callable[[_JobWithArguments], _JobWithArguments]: ...
    @overload
    def cron(
        self,
        expression: str,
        callback: None = None,
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        key: str | None = None,
        args: tuple[Any, ...] = (),
        kwargs: dict[str, Any],
        jitter: float | None = None,
        tz: str | None = None,
    ) -> Callable[[_JobWithArguments], _JobWithArguments]: ...
    @overload
    def cron(
        self,
        expression: str,
        callback: None = None,
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        key: str | None = None,
        args: tuple[()] = (),
        kwargs: None = None,
        jitter: float | None = None,
        tz: str | None = None,
    ) -> JobDecorator: ...
    def list_jobs(self) -> list[JobInfo]: ...
    def remove_job(self, job_id: str) -> None: ...
    def get_job(self, job_id: str) -> JobInfo: ...
    def pause_job(self, job_id: str) -> None: ...
    def resume_job(self, job_id: str) -> None: ...
    def run_job(self, job_id: str) -> None: ...
    @overload
    def reschedule_job(self, job_id: str, *, every: str, cron: None = None) -> None: ...
    @overload
    def reschedule_job(self, job_id: str, *, every: None = None, cron: str) -> None: ...
    @overload
    def at(
        self,
        when: float | datetime,
        callback: Callable[[], object],
        *,
        args: tuple[()] = (),
        kwargs: None = None,
        key: str | None = None,
    ) -> str: ...
    @overload
    def at(
        self,
        when: float | datetime,
        callback: Callable[..., object],
        *,
        args: tuple[Any, ...],
        kwargs: dict[str, Any] | None = None,
        key: str | None = None,
    ) -> str: ...
    @overload
    def at(
        self,
        when: float | datetime,
        callback: Callable[..., object],
        *,
        args: tuple[Any, ...] = (),
        kwargs: dict[str, Any],
        key: str | None = None,
    ) -> str: ...
    @overload
    def at(
        self,
        when: float | datetime,
        callback: None = None,
        *,
        args: tuple[Any, ...],
        kwargs: dict[str, Any] | None = None,
        key: str | None = None,
    ) -> Callable[[_JobWithArguments], _JobWithArguments]: ...
    @overload
    def at(
        self,
        when: float | datetime,
        callback: None = None,
        *,
        args: tuple[Any, ...] = (),
        kwargs: dict[str, Any],
        key: str | None = None,
    ) -> Callable[[_JobWithArguments], _JobWithArguments]: ...
    @overload
    def at(
        self,
        when: float | datetime,
        callback: None = None,
        *,
        args: tuple[()] = (),
        kwargs: None = None,
        key: str | None = None,
    ) -> JobDecorator: ...
    def add_listener(self, fn: Callable[[EventInfo], object]) -> None: ...
    def remove_listener(self, fn: Callable[[EventInfo], object]) -> None: ...
    def run(self) -> None: ...
    def start_background(self) -> None: ...
    def shutdown(self, *, wait: bool = True, timeout: float | None = None) -> None: ...
