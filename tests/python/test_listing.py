"""list_jobs() snapshots and remove_job()."""

import json
import time
import weakref

import pytest

import brisklet
from notes import assert_note

KEYS = [
    "id",
    "name",
    "schedule",
    "enabled",
    "run_count",
    "error_count",
    "last_run_at",
    "next_run_at",
    "max_retries",
    "last_error",
    "retry_backoff",
    "timeout",
    "max_instances",
    "running",
    "coalesced_count",
    "timeout_count",
]


def tick():
    pass


def test_no_jobs_is_an_empty_list(s):
    assert s.list_jobs() == []
    assert type(s.list_jobs()) is list


def test_snapshot_of_a_fresh_interval_job(s):
    before = int(time.time())
    job_id = s.every("5m", tick)
    after = int(time.time())
    (job,) = s.list_jobs()
    assert type(job) is dict
    assert list(job) == KEYS
    assert list(json.loads(json.dumps(job))) == KEYS
    next_run_at = job.pop("next_run_at")
    assert job == {
        "id": job_id,
        "name": "tick",
        "schedule": "every 300s",
        "enabled": True,
        "run_count": 0,
        "error_count": 0,
        "last_run_at": None,
        "max_retries": 0,
        "last_error": None,
        "retry_backoff": 0.5,
        "timeout": None,
        "max_instances": 1,
        "running": 0,
        "coalesced_count": 0,
        "timeout_count": 0,
    }
    types = {k: type(v) for k, v in job.items()}
    assert types == {
        "id": str, "name": str, "schedule": str, "enabled": bool, "run_count": int,
        "error_count": int, "last_run_at": type(None), "max_retries": int,
        "last_error": type(None), "retry_backoff": float, "timeout": type(None),
        "max_instances": int, "running": int, "coalesced_count": int, "timeout_count": int,
    }  # fmt: skip
    assert type(next_run_at) is str and next_run_at.isdigit()
    assert before + 300 <= int(next_run_at) <= after + 300


@pytest.mark.parametrize(
    "register, shown",
    [
        (lambda s: s.every("1h", tick, retry_backoff=0, timeout=2.5),
         {"schedule": "every 3600s", "retry_backoff": 0.0, "timeout": 2.5}),
        (lambda s: s.every("90s", tick, max_retries=4, max_instances=3),
         {"schedule": "every 90s", "max_retries": 4, "max_instances": 3}),
        (lambda s: s.cron(" 0 9 * * 1-5 ", tick), {"schedule": "cron 0 9 * * 1-5"}),
        (lambda s: s.cron("0  9 * * *", tick), {"schedule": "cron 0  9 * * *"}),
    ],
)
def test_snapshot_shows_schedule_and_options(s, register, shown):
    register(s)
    (job,) = s.list_jobs()
    assert {k: job[k] for k in shown} == shown
    assert type(job["next_run_at"]) is str and job["next_run_at"].isdigit()


def test_jobs_are_listed_in_ascending_id_order(s):
    ids = [s.every(f"{n}s", tick) for n in range(1, 31)]
    listed = [j["id"] for j in s.list_jobs()]
    assert listed == sorted(ids)
    # Each dict still belongs to its own job.
    period = {job_id: n for n, job_id in enumerate(ids, start=1)}
    for job in s.list_jobs():
        assert job["schedule"] == f"every {period[job['id']]}s"


def test_snapshots_are_independent_copies(s):
    s.every("5s", tick)
    first = s.list_jobs()
    first[0]["name"] = "changed"
    first[0]["max_retries"] = 99
    first.clear()
    (job,) = s.list_jobs()
    assert (job["name"], job["max_retries"]) == ("tick", 0)
    assert s.list_jobs() is not s.list_jobs()


def test_remove_job(s):
    keep = s.every("5s", tick)
    gone = s.every("10s", tick)
    assert s.remove_job(gone) is None
    assert [j["id"] for j in s.list_jobs()] == [keep]
    with pytest.raises(KeyError) as info:
        s.remove_job(gone)
    assert info.value.args == ("no job registered with id '" + gone + "'",)
    assert [j["id"] for j in s.list_jobs()] == [keep]


@pytest.mark.parametrize(
    "mangle",
    [str.upper, lambda i: " " + i, lambda i: i + " ", lambda i: i[:-1], lambda i: ""],
    ids=["upper", "leading-space", "trailing-space", "prefix", "empty"],
)
def test_ids_are_compared_exactly(s, mangle):
    job_id = s.every("5s", tick)
    wrong = mangle(job_id)
    with pytest.raises(KeyError) as info:
        s.remove_job(wrong)
    assert info.value.args == (f"no job registered with id '{wrong}'",)
    assert [j["id"] for j in s.list_jobs()] == [job_id]


def test_remove_job_rejects_non_text(s):
    job_id = s.every("5s", tick)
    with pytest.raises(TypeError) as info:
        s.remove_job(123)
    assert info.value.args == ("'int' object is not an instance of 'str'",)
    assert_note(info.value, "job_id")
    assert [j["id"] for j in s.list_jobs()] == [job_id]


def test_removal_releases_the_callable_at_once(s):
    class Job:
        def __call__(self):
            pass

    job = Job()
    ref = weakref.ref(job)
    direct = s.every("5s", job)
    s.every("5s")(job)
    decorated = next(j["id"] for j in s.list_jobs() if j["id"] != direct)
    del job
    s.remove_job(direct)
    assert ref() is not None  # the decorated job still holds it
    s.remove_job(decorated)
    assert ref() is None


def test_registering_the_same_callable_again_gives_a_new_id(s):
    first = s.every("5s", tick)
    s.remove_job(first)
    second = s.every("5s", tick)
    assert second != first
    assert [j["id"] for j in s.list_jobs()] == [second]


def test_removing_from_another_scheduler_fails(s):
    job_id = s.every("5s", tick)
    other = brisklet.Scheduler()
    with pytest.raises(KeyError):
        other.remove_job(job_id)
    assert len(s.list_jobs()) == 1
