from collections.abc import Callable
from typing import TypedDict, TypeVar, final, overload, type_check_only

from typing_extensions import NotRequired

from brisklet.cluster import ClusterStore, Coordinator

__all__ = ["JobDecorator", "Scheduler"]

__version__: str

# Anything callable with no arguments; an `async def` function qualifies too
# (calling it makes a coroutine, which the scheduler awaits).
_Job = TypeVar("_Job", bound=Callable[[], object])

@type_check_only
class JobInfo(TypedDict):
    """One entry of `Scheduler.list_jobs()`; a plain dict at run time."""

    id: str
    name: str
    schedule: str
    enabled: bool
    run_count: int
    error_count: int
    last_run_at: str | None
    next_run_at: str | None
    max_retries: int
    last_error: str | None
    retry_backoff: float
    timeout: float | None
    max_instances: int
    running: int
    coalesced_count: int
    timeout_count: int
    # Only for a scheduler made with `cluster=`.
    key: NotRequired[str]
    claimed_elsewhere_count: NotRequired[int]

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
    ) -> JobDecorator: ...
    def list_jobs(self) -> list[JobInfo]: ...
    def remove_job(self, job_id: str) -> None: ...
    def run(self) -> None: ...
    def start_background(self) -> None: ...
    def shutdown(self) -> None: ...
