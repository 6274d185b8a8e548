"""list_jobs() snapshots and remove_job()."""

import gc
import json
import sys
import time
import weakref

import pytest

import brisklet
from notes import assert_note
from procs import assert_clean, run_script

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
        (lambda s: s.every("2m", tick, max_retries=0, retry_backoff=0.5, max_instances=1),
         {"max_retries": 0, "retry_backoff": 0.5, "timeout": None, "max_instances": 1}),
        (lambda s: s.every("2m", tick, retry_backoff=0.000000001, timeout=86400 * 365),
         {"retry_backoff": 1e-9, "timeout": 31536000.0}),
    ],
)
def test_snapshot_shows_schedule_and_options(s, register, shown):
    register(s)
    (job,) = s.list_jobs()
    assert {k: job[k] for k in shown} == shown
    assert {k: type(job[k]) for k in shown} == {k: type(v) for k, v in shown.items()}
    assert type(job["next_run_at"]) is str and job["next_run_at"].isdigit()


def test_jobs_are_listed_in_ascending_id_order(s):
    ids = [s.every(f"{n}s", tick) for n in range(1, 31)]
    listed = [j["id"] for j in s.list_jobs()]
    assert listed == sorted(ids)
    # Each dict still belongs to its own job.
    period = {job_id: n for n, job_id in enumerate(ids, start=1)}
    for job in s.list_jobs():
        assert job["schedule"] == f"every {period[job['id']]}s"


def test_each_listing_shows_the_jobs_registered_at_its_time(s):
    # Listings in between registrations and removals: each shows exactly the
    # jobs of its moment, in id order, each job as it was first listed.
    first_listed = {}

    def listing_is(expected_ids):
        jobs = s.list_jobs()
        assert [j["id"] for j in jobs] == sorted(expected_ids)
        for job in jobs:
            assert job == first_listed.setdefault(job["id"], job)

    ids = [s.every(f"{n}s", tick) for n in range(1, 6)]
    listing_is(ids)
    ids += [s.cron("0 9 * * 1-5", tick, max_retries=2), s.every("1h", tick, timeout=3)]
    s.every("2h")(tick)  # a decorated job is listed like the others
    ids.append(next(j["id"] for j in s.list_jobs() if j["schedule"] == "every 7200s"))
    listing_is(ids)
    for gone in (ids.pop(0), ids.pop(3)):
        s.remove_job(gone)
    listing_is(ids)
    listing_is(ids)  # nothing changed in between
    ids.append(s.every("3s", tick))
    s.remove_job(ids.pop(0))
    listing_is(ids)
    for job_id in ids:
        s.remove_job(job_id)
    listing_is([])
    listing_is([s.every("4s", tick)])
    assert {j["schedule"] for j in first_listed.values()} == {
        "every 1s", "every 2s", "every 3s", "every 4s", "every 5s", "cron 0 9 * * 1-5",
        "every 3600s", "every 7200s"}


def test_a_listing_made_while_one_is_under_way_shows_its_own_moment(s):
    # A collection that runs inside list_jobs() may run Python code that
    # changes the jobs and lists them again; the outer listing still shows
    # the jobs as they were when it began. From 3.12 the collector runs only
    # between bytecodes, never inside the call, so this cannot happen there.
    if sys.version_info >= (3, 12):
        pytest.skip("the collector does not run inside a C call from 3.12")
    ids = [s.every(f"{n}s", tick) for n in range(1, 200)]
    inside = []
    state = {"outer": False}

    def during_collection(phase, info):
        if phase == "start" and state["outer"] and not inside:
            s.remove_job(ids[0])
            added = s.every("1h", tick)
            inside.append((added, s.list_jobs()))

    list_jobs = s.list_jobs
    threshold = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(during_collection)
    gc.set_threshold(1)
    try:
        state["outer"] = True
        outer = list_jobs()
        state["outer"] = False
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(during_collection)

    assert len(inside) == 1, "no collection ran inside list_jobs()"
    added, inner = inside[0]
    assert [j["id"] for j in outer] == sorted(ids)
    after = sorted(ids[1:] + [added])
    assert [j["id"] for j in inner] == after
    assert [j["id"] for j in s.list_jobs()] == after
    period = {job_id: f"every {n}s" for n, job_id in enumerate(ids, start=1)}
    period[added] = "every 3600s"
    for jobs in (outer, inner, s.list_jobs()):
        assert all(j["schedule"] == period[j["id"]] for j in jobs)


def test_progress_shows_in_listings_made_before_and_after_runs(s):
    def fail():
        raise ValueError("boom")

    ok, failing = s.every("1s", tick), s.every("1s", fail)
    before = {j["id"]: j for j in s.list_jobs()}
    s.start_background()
    try:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            after = {j["id"]: j for j in s.list_jobs()}
            if after[ok]["run_count"] and after[failing]["error_count"]:
                break
            time.sleep(0.02)
    finally:
        s.shutdown()
    after = {j["id"]: j for j in s.list_jobs()}
    changed = {"run_count", "error_count", "last_run_at", "next_run_at", "last_error"}
    for job_id, counted, never, error in ((ok, "run_count", "error_count", None),
                                          (failing, "error_count", "run_count",
                                           "ValueError: boom")):
        job = after[job_id]
        assert job[counted] >= 1 and job[never] == 0
        assert job["last_error"] == error
        assert type(job["last_run_at"]) is str and job["last_run_at"].isdigit()
        assert int(job["next_run_at"]) > int(before[job_id]["next_run_at"])
        assert {k: v for k, v in job.items() if k not in changed} == {
            k: v for k, v in before[job_id].items() if k not in changed}


class MemoryStore:
    """A cluster store kept in memory; never called by a scheduler that does not run."""

    description = "memory (test)"

    def claim(self, key, tick):
        return True

    def acquire(self, key, limit, ttl):
        return 0

    def renew(self, key, slot, ttl):
        return True

    def release(self, key, slot):
        pass

    def close(self):
        pass


def test_cluster_mode_lists_the_key_and_the_ticks_claimed_elsewhere():
    s = brisklet.Scheduler(cluster=MemoryStore())
    given = s.every("5m", tick, key="report", max_retries=1)
    derived = s.cron("0 9 * * *", tick)
    jobs = {j["id"]: j for j in s.list_jobs()}
    for job_id, key in ((given, "report"), (derived, f"{__name__}.tick (cron 0 9 * * *)")):
        job = jobs[job_id]
        assert list(job) == KEYS + ["key", "claimed_elsewhere_count", "unclaimed_count"]
        assert (job["key"], job["claimed_elsewhere_count"], job["unclaimed_count"]) == (key, 0, 0)
        assert type(job["claimed_elsewhere_count"]) is type(job["unclaimed_count"]) is int
    assert (jobs[given]["max_retries"], jobs[derived]["max_retries"]) == (1, 0)
    assert s.list_jobs() == sorted(jobs.values(), key=lambda j: j["id"])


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


# In a fresh interpreter: importing the submodule binds it on the package,
# which would show in the module tests of this process.
JOB_INFO_PROGRAM = """
import json, typing
from typing import Optional
import brisklet
from brisklet.types import JobInfo

s = brisklet.Scheduler()
s.every("1h", print)
(entry,) = s.list_jobs()
print(json.dumps({
    "attribute": hasattr(brisklet, "JobInfo"),
    "required": sorted(JobInfo.__required_keys__),
    "optional": sorted(JobInfo.__optional_keys__),
    "listed": sorted(entry),
    "optional_text": [k for k, v in typing.get_type_hints(JobInfo).items()
                      if v == Optional[str]],
    "optional_number": [k for k, v in typing.get_type_hints(JobInfo).items()
                        if v == Optional[float]],
}))
"""


def test_job_info_is_importable_at_run_time_and_names_the_listed_keys():
    proc = run_script(JOB_INFO_PROGRAM)
    assert_clean(proc)
    found = json.loads(proc.stdout)
    assert found["attribute"] is False
    assert found["required"] == found["listed"]
    assert found["optional"] == ["claimed_elsewhere_count", "key", "unclaimed_count"]
    assert found["optional_text"] == ["last_run_at", "next_run_at", "last_error"]
    assert found["optional_number"] == ["timeout"]
