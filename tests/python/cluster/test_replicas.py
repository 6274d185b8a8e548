"""Replicas of one application, each a brisklet.Scheduler(cluster=...) process.

Every run is counted twice over, by what the callbacks appended to a file
("<key> <tick> <pid>") and by the claims the engine holds, and the two must
agree; the replicas' own counters are only compared with those.

The long scenarios (3 replicas for about 9 s; 2 replicas across a 3 s engine
stop) run once per module for both engines at the same time, and the tests
below each check one property of what happened.
"""

import functools
import json
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from engines import inspector_for, owner_pid, store_description
from fleet import Fleet, duplicates, on_each, wait_until

ENGINES = ["postgres", "redis"]
# How far ahead of its due time a replica claims a tick (at most).
CLAIM_AHEAD = 0.5
LEASE_TTL = 1.5
PERIODS = {"beat": 1, "partial": 1, "every_three": 3}


def derived(name):
    return f"__main__.{name} (every {PERIODS[name]}s)"


@pytest.fixture(scope="module")
def engine_servers(request):
    """The servers of the engines that can run here; the reason for those that cannot."""
    found = {}
    for name in ENGINES:
        try:
            found[name] = request.getfixturevalue(f"{name}_server")
        except pytest.skip.Exception as skipped:
            found[name] = skipped
    return found


def outcome(results, engine):
    result = results[engine]
    if isinstance(result, pytest.skip.Exception):
        pytest.skip(str(result))
    if isinstance(result, BaseException):
        raise result
    return result


def run_everywhere(engine_servers, scenario, tmp_path_factory):
    live = {name: server for name, server in engine_servers.items()
            if not isinstance(server, BaseException)}
    # Made here, not in the scenarios' threads: the factory's first use in a
    # process empties its base directory, and two threads could both do it.
    workdirs = {server.name: tmp_path_factory.mktemp(server.name) for server in live.values()}
    results = on_each(live, lambda server: scenario(server, workdirs[server.name]))
    return {**engine_servers, **results}


def claims_in(inspector, key, first, last):
    """{tick: owner pid} of the engine's claims of ``key`` within [first, last]."""
    return {tick: owner_pid(owner) for tick, owner in inspector.claims(key).items()
            if first <= tick <= last}


# --------------------------------------------------------------------------
# Three replicas, registered at different moments; one killed mid-run


class FleetResult:
    pass


def fleet_scenario(server, workdir):
    fleet = Fleet(server, workdir, ["beat", "partial", "every_three", "sleepy"], lease_ttl=LEASE_TTL)
    inspector = inspector_for(server)
    result = FleetResult()
    sleepy = fleet.key("sleepy")
    try:
        fleet.spawn(3)
        base = math.floor(time.time()) + 1
        # Different fractions of a second, more than a period apart.
        register_at = [base + 0.35, base + 1.65, base + 2.9]
        stop_at = base + 8.6  # the run taken over at base + 6 has ended by then
        result.fleet, result.register_at, result.stop_at = fleet, register_at, stop_at
        fleet.go(register_at, stop_at)

        # Kill the replica running the sleepy job, once all three are in.
        def running():
            return next((span for span in fleet.spans()
                         if span.start > register_at[-1] and span.end is None), None)

        victim = wait_until(running, timeout=register_at[-1] + 5 - time.time())
        assert victim, "the sleepy job did not start after every replica was in"
        time.sleep(max(0.0, victim.start + 0.3 - time.time()))
        result.holder_before = inspector.lease_owner(sleepy, 0)
        os.kill(victim.pid, signal.SIGKILL)
        result.killed_at = time.time()
        result.victim = victim

        def taken_over():
            return next((span for span in fleet.spans() if span.start > result.killed_at), None)

        result.next_span = wait_until(taken_over, timeout=LEASE_TTL + 4)
        result.holder_after = inspector.lease_owner(sleepy, 0) if result.next_span else None
        result.exit_codes = fleet.wait(timeout=stop_at - time.time() + 10)
        result.runs, result.spans, result.statuses = fleet.runs(), fleet.spans(), fleet.statuses()
        window = (math.floor(register_at[0]) - 3, math.ceil(stop_at) + 3)
        keys = [derived("beat"), fleet.key("partial"), derived("every_three"), sleepy]
        result.claims = {key: claims_in(inspector, key, *window) for key in keys}
        return result
    finally:
        fleet.kill_all()
        inspector.close()


@pytest.fixture(scope="module")
def fleet_runs(engine_servers, tmp_path_factory):
    return run_everywhere(engine_servers, fleet_scenario, tmp_path_factory)


@pytest.fixture(params=ENGINES)
def fleet_run(request, fleet_runs):
    return outcome(fleet_runs, request.param)


def registrations(run):
    """{pid: the status each replica wrote right after registering}."""
    return {s["pid"]: s for s in run.statuses if s["phase"] == "registered"}


@pytest.mark.parametrize("name", ["beat", "partial", "every_three"])
def test_every_grid_tick_runs_exactly_once(fleet_run, name):
    run = fleet_run
    period = PERIODS[name]
    key = derived(name) if name != "partial" else run.fleet.key(name)
    claims = run.claims[key]
    runs = [r for r in run.runs if r.key == key]
    assert [r for r in runs if r.tick is None] == [], "a callback ran without a claim"
    assert duplicates(runs) == []

    # The grid: from the first multiple of the period after the first
    # replica registered, every multiple up to the end.
    first_registered = min(s["at"] for s in registrations(run).values())
    first = (math.floor(first_registered) // period + 1) * period
    ticks = sorted(claims)
    assert ticks and ticks[0] == first, (first, ticks[:3])
    assert ticks == list(range(first, ticks[-1] + 1, period))
    assert ticks[-1] >= run.stop_at - period - 1, "the last ticks before the stop were not claimed"

    # Each claim was run once, by the replica that won it. Ticks are claimed
    # up to a second ahead: only the killed replica may have won ticks
    # within a second of its death, and the survivors ticks within a second
    # after they stopped, and not run them.
    ran = {r.tick: r.pid for r in runs}
    assert {tick: pid for tick, pid in ran.items() if claims.get(tick) != pid} == {}
    lost = {tick: pid for tick, pid in claims.items() if tick not in ran}
    assert all((pid == run.victim.pid and tick <= run.killed_at + CLAIM_AHEAD)
               or run.stop_at < tick <= run.stop_at + CLAIM_AHEAD
               for tick, pid in lost.items()), lost
    # A tick never runs before its second.
    assert [r for r in runs if r.at < r.tick] == []


def test_replicas_registered_apart_agree_on_the_ticks(fleet_run):
    run = fleet_run
    seen = registrations(run)
    moments = sorted(s["at"] for s in seen.values())
    assert len(moments) == 3 and moments[1] - moments[0] > 1 and moments[2] - moments[1] > 1
    for status in seen.values():
        for name in ("beat", "every_three"):
            job = run.fleet.job(status, derived(name))
            assert job["key"] == derived(name)  # the same derived key in every process
            period = PERIODS[name]
            # The first tick: the next multiple of the period in Unix
            # seconds, whenever the replica registered.
            assert int(job["next_run_at"]) == (math.floor(status["at"]) // period + 1) * period
    # What every replica ended with adds up to the ticks it saw: runs, and
    # ticks another replica claimed, as the engine shows.
    claims = run.claims[derived("beat")]
    elsewhere = 0
    for pid, status in seen.items():
        if pid == run.victim.pid:
            continue
        (final,) = [s for s in run.statuses if s["pid"] == pid and s["phase"] == "stopped"]
        start = int(run.fleet.job(status, derived("beat"))["next_run_at"])
        end = int(run.fleet.job(final, derived("beat"))["next_run_at"])
        job = run.fleet.job(final, derived("beat"))
        mine = [t for t in range(start, end) if claims.get(t) == pid]
        theirs = [t for t in range(start, end) if t in claims and claims[t] != pid]
        assert (job["run_count"], job["claimed_elsewhere_count"]) == (len(mine), len(theirs))
        assert job["error_count"] == job["coalesced_count"] == 0
        elsewhere += job["claimed_elsewhere_count"]
    # The ticks were really contended for: a live replica tried ticks that
    # another had claimed. (Which replica wins is a race: one may win all.)
    assert elsewhere > 0


def test_killed_replicas_lease_is_taken_over_after_its_ttl(fleet_run):
    run = fleet_run
    victim, after = run.victim, run.next_span
    assert run.exit_codes[victim.pid] == -signal.SIGKILL
    assert all(code == 0 for pid, code in run.exit_codes.items() if pid != victim.pid)
    assert owner_pid(run.holder_before) == victim.pid
    assert after is not None, "nobody ran the sleepy job again after the kill"
    # Not before the dead replica's lease can have expired (it was renewed
    # every ttl/3), and soon after it did: within a period and some slack.
    waited = after.start - run.killed_at
    assert LEASE_TTL * 2 / 3 - 0.1 <= waited <= LEASE_TTL + 1 + 1.0, waited
    assert after.pid != victim.pid
    assert run.holder_after and owner_pid(run.holder_after) == after.pid, run.holder_after
    # Meanwhile the survivors claimed the ticks but found the slot held.
    sleepy = run.fleet.key("sleepy")
    claims = run.claims[sleepy]
    waiting = [t for t in range(math.floor(run.killed_at + CLAIM_AHEAD) + 1, after.tick)]
    assert waiting and all(claims.get(t) not in (None, victim.pid) for t in waiting), (waiting, claims)
    assert not any(r.key == sleepy and r.tick in waiting for r in run.runs)
    coalesced = sum(run.fleet.job(s, sleepy)["coalesced_count"]
                    for s in run.statuses if s["phase"] == "stopped")
    assert coalesced >= len(waiting)
    # And every later tick of the other jobs ran, on the survivors.
    beat = {r.tick: r.pid for r in run.runs if r.key == derived("beat")}
    later = range(math.floor(run.killed_at) + 1, max(beat) + 1)
    assert [t for t in later if t not in beat or beat[t] == victim.pid] == []


def test_max_instances_one_never_overlaps_across_replicas(fleet_run):
    run = fleet_run
    spans = run.spans
    assert len(spans) >= 3 and len({s.pid for s in spans}) >= 2, spans
    sleepy = run.fleet.key("sleepy")
    for span in spans:
        assert run.claims[sleepy].get(span.tick) == span.pid
        if span.end is None:
            assert span.pid == run.victim.pid
            span.end = run.killed_at  # it ran until it was killed
    overlaps = [(a, b) for a, b in zip(spans, spans[1:]) if b.start < a.end]
    assert overlaps == []
    # The job takes 2.2 s every second: each run starts on the first tick
    # after the previous one let go, not later.
    for a, b in zip(spans, spans[1:]):
        if a.pid != run.victim.pid:
            assert b.tick == math.floor(a.end) + 1, (a, b)


# --------------------------------------------------------------------------
# The engine stopped for 4 s under three replicas, which shut down 5 s later


class OutageResult:
    pass


def outage_scenario(server, workdir):
    fleet = Fleet(server, workdir, ["beat", "partial", "retrying"], timeout=1.0, lease_ttl=LEASE_TTL)
    inspector = inspector_for(server)
    result = OutageResult()
    try:
        fleet.spawn(3)
        base = math.floor(time.time()) + 1
        result.fleet, result.stop_at = fleet, base + 11.6
        fleet.go([base + 0.3] * 3, result.stop_at)
        time.sleep(max(0.0, base + 2.5 - time.time()))
        result.stopping = time.time()
        server.stop()
        result.stopped = time.time()
        time.sleep(max(0.0, result.stopping + 4.0 - time.time()))
        result.starting = time.time()
        server.start()
        result.back = time.time()
        result.exit_codes = fleet.wait(timeout=result.stop_at - time.time() + 10)
        result.runs, result.statuses = fleet.runs(), fleet.statuses()
        result.stderr = {pid: fleet.stderr(pid) for pid in result.exit_codes}
        window = (base - 3, math.ceil(result.stop_at) + 3)
        result.claims = {key: claims_in(inspector, key, *window)
                         for key in (derived("beat"), fleet.key("partial"), fleet.key("retrying"))}
        return result
    finally:
        fleet.kill_all()
        inspector.close()


@pytest.fixture(scope="module")
def outage_runs(engine_servers, tmp_path_factory):
    return run_everywhere(engine_servers, outage_scenario, tmp_path_factory)


@pytest.fixture(params=ENGINES)
def outage_run(request, outage_runs):
    return outcome(outage_runs, request.param), request.getfixturevalue(f"{request.param}_server")


def test_engine_outage_loses_its_ticks_once_and_never_runs_one_twice(outage_run):
    run, server = outage_run
    assert set(run.exit_codes.values()) == {0}
    keys = [derived("beat"), run.fleet.key("partial"), run.fleet.key("retrying")]
    # Ticks due while the engine was away (with a second's slack for the
    # patience of a claim and the engine's start).
    outage = [t for t in range(math.ceil(run.stopped) + 1, math.floor(run.starting))]
    assert len(outage) >= 2

    unclaimed = dict.fromkeys(keys, 0)
    for pid, stderr in run.stderr.items():
        mine = [s for s in run.statuses if s["pid"] == pid]
        (final,) = [s for s in mine if s["phase"] == "stopped"]
        # Nothing hangs: the replica kept answering, and stopped in time.
        gaps = [b["at"] - a["at"] for a, b in zip(mine, mine[1:]) if a["phase"] == b["phase"] == "running"]
        assert max(gaps) < 1.0, max(gaps)
        assert final["shutdown_s"] < 2.0
        for key in keys:
            job = run.fleet.job(final, key)
            # An outage is the store's event, not the jobs' failure.
            assert (job["error_count"], job["last_error"]) == (0, None), job
            unclaimed[key] += job["unclaimed_count"]
        # Said once, on the brisklet.cluster logger (whose WARNING reaches
        # standard error without any logging set up): not once per tick.
        lines = [line for line in stderr.splitlines() if line.strip()]
        assert len(lines) <= 3, stderr
        assert sum("cluster store stopped answering" in line for line in lines) == 1, stderr
        assert store_description(server) in stderr

    assert [r for r in run.runs if r.tick is None] == []
    assert duplicates(run.runs) == [], "a tick ran twice"
    for key, claims in run.claims.items():
        ran = {r.tick: r.pid for r in run.runs if r.key == key}
        # Nothing ran without its claim; a tick of the outage ran nowhere.
        assert {t: pid for t, pid in ran.items() if claims.get(t) != pid} == {}
        assert [t for t in outage if t in ran] == []
        # Each replica counted the ticks it could not claim: all of them
        # wanted every tick of the outage.
        assert unclaimed[key] >= 3 * len(outage), (key, unclaimed[key], outage)
        # Claims resumed with the engine: every tick from shortly after its
        # restart to the stop was claimed and run.
        resumed = list(range(math.ceil(run.back) + 1, math.floor(run.stop_at) + 1))
        assert len(resumed) >= 2
        assert [t for t in resumed if t not in ran] == []


# --------------------------------------------------------------------------
# Registration


def job_a():
    pass


def job_b():
    pass


class Poller:
    def poll(self):
        pass


COLLISIONS = [
    # (first registration, second registration, second raises ValueError)
    ("same function and schedule", lambda s: s.every("1s", job_a), lambda s: s.every("1s", job_a), True),
    ("60s and 1m are one schedule", lambda s: s.every("60s", job_a), lambda s: s.every("1m", job_a), True),
    ("same function, other schedule", lambda s: s.every("1s", job_a), lambda s: s.every("2s", job_a), False),
    ("same function, every and cron", lambda s: s.every("60s", job_a), lambda s: s.cron("* * * * *", job_a), False),
    ("key= taken by a derived key", lambda s: s.every("1s", job_a),
     lambda s: s.every("5s", job_b, key=f"{__name__}.job_a (every 1s)"), True),
    ("key= on every and cron", lambda s: s.every("1s", job_a, key="k"),
     lambda s: s.cron("0 * * * *", job_b, key="k"), True),
    ("methods of two instances", lambda s: s.every("1s", Poller().poll), lambda s: s.every("1s", Poller().poll), True),
    ("methods with their own keys", lambda s: s.every("1s", Poller().poll, key="poll-1"),
     lambda s: s.every("1s", Poller().poll, key="poll-2"), False),
]


@pytest.mark.parametrize("first, second, collides", [c[1:] for c in COLLISIONS], ids=[c[0] for c in COLLISIONS])
def test_job_key_collision_in_one_scheduler(server, first, second, collides):
    scheduler = brisklet_scheduler(server)
    first(scheduler)
    before = scheduler.list_jobs()
    if collides:
        with pytest.raises(ValueError, match="already registered.*key="):
            second(scheduler)
        assert scheduler.list_jobs() == before  # the first job is left as it was
    else:
        second(scheduler)
        assert len({job["key"] for job in scheduler.list_jobs()}) == 2


def test_keys_derived_and_given(server):
    scheduler = brisklet_scheduler(server)
    job_id = scheduler.every("2h", job_a)
    scheduler.cron("0 9 * * 1-5", job_a)
    with pytest.raises(ValueError, match="pass key="):
        scheduler.every("1s", functools.partial(job_b))
    scheduler.every("1s", functools.partial(job_b), key="billing: nightly")
    assert sorted(job["key"] for job in scheduler.list_jobs()) == sorted([
        f"{__name__}.job_a (cron 0 9 * * 1-5)",
        f"{__name__}.job_a (every 7200s)",  # the schedule as list_jobs() shows it
        "billing: nightly",
    ])
    # A removed job's key is free again.
    scheduler.remove_job(job_id)
    scheduler.every("2h", job_a)


def brisklet_scheduler(server):
    import brisklet

    # Registration does not talk to the engine; the URL must still be one
    # whose client library is here.
    return brisklet.Scheduler(max_workers=1, cluster=server.url)


# --------------------------------------------------------------------------
# Without cluster=


NO_CLUSTER = textwrap.dedent("""
    import json, math, os, sys, time
    import brisklet

    def beat():
        with open(sys.argv[1], "a") as out:
            out.write(f"{time.time()}\\n")

    # Not within a second after a whole hour, where an hourly grid in Unix
    # seconds and one period from now would meet.
    while time.time() % 3600 < 1.2:
        time.sleep(0.05)
    scheduler = brisklet.Scheduler(max_workers=2)
    registered = time.time()
    scheduler.every("1s", beat)
    scheduler.every("1s", beat)  # the same job twice is no collision here
    scheduler.every("1h", beat, key="ignored")
    scheduler.start_background()
    time.sleep(1.3)
    scheduler.shutdown()
    print(json.dumps({
        "registered": registered,
        "jobs": scheduler.list_jobs(),
        "modules": sorted(m for m in sys.modules if m.split(".")[0] in ("psycopg", "redis")
                          or m == "brisklet.cluster"),
    }))
""")


def test_without_cluster_nothing_of_this_happens(tmp_path):
    out = subprocess.run([sys.executable, "-c", NO_CLUSTER, str(tmp_path / "runs")],
                         capture_output=True, text=True, timeout=30, check=True)
    seen = json.loads(out.stdout)
    assert seen["modules"] == []
    jobs = seen["jobs"]
    assert len(jobs) == 3
    assert all("key" not in job and "claimed_elsewhere_count" not in job for job in jobs)
    assert len((tmp_path / "runs").read_text().splitlines()) >= 2  # both 1s jobs ran
    # Intervals keep their phase from registration, not the Unix-seconds
    # grid, which would put the hourly job at the next whole hour.
    (hourly,) = [job for job in jobs if job["schedule"] == "every 3600s"]
    assert abs(int(hourly["next_run_at"]) - (seen["registered"] + 3600)) < 1
