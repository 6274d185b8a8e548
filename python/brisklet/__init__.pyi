from collections.abc import Callable
from typing import TypeVar, final, overload, type_check_only

from brisklet.cluster import ClusterStore, Coordinator
from brisklet.types import JobInfo as _JobInfo

__all__ = ["JobDecorator", "Scheduler"]

__version__: str

# Anything callable with no arguments; an `async def` function qualifies too
# (calling it makes a coroutine, which the scheduler awaits).
_Job = TypeVar("_Job", bound=Callable[[], object])

# For type checkers only (brisklet itself has no such attribute): the same
# type as brisklet.types.JobInfo, which is importable at run time.
@type_check_only
class JobInfo(_JobInfo):
    """One entry of `Scheduler.list_jobs()`; a plain dict at run time."""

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
