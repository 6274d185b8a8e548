"""Types of the values brisklet hands out, importable at run time:

    from brisklet.types import JobInfo

    def summary(job: JobInfo) -> str:
        return f"{job['name']}: {job['run_count']} runs"

`brisklet` itself keeps only the scheduler's classes; the type checkers see
`brisklet.JobInfo` too, as this same type.
"""

from typing import Optional, TypedDict

__all__ = ["JobInfo"]


# TypedDict has no NotRequired before 3.11: the cluster-only keys come from a
# base that is not total.
class _ClusterKeys(TypedDict, total=False):
    # Only for a scheduler made with `cluster=`.
    key: str
    claimed_elsewhere_count: int
    unclaimed_count: int


class JobInfo(_ClusterKeys):
    """One entry of `Scheduler.list_jobs()`; a plain dict at run time."""

    id: str
    name: str
    schedule: str
    enabled: bool
    run_count: int
    error_count: int
    last_run_at: Optional[str]
    next_run_at: Optional[str]
    max_retries: int
    last_error: Optional[str]
    retry_backoff: float
    timeout: Optional[float]
    max_instances: int
    running: int
    coalesced_count: int
    timeout_count: int
