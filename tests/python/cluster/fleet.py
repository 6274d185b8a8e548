"""Replicas of an application (scheduler_replica.py) and what they left behind.

A ``Fleet`` starts replica processes at once, each registering its jobs at
its own wall-clock moment, and reads back the files they append to. Runs of
several engines can go on at the same time in threads (``on_each``): each
engine has its own server, and the machine has few cores to wait on.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
import time
import uuid
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent


@dataclass
class Run:
    """One (key, tick) run as a replica's callback logged it."""

    key: str
    tick: int | None  # None: the callback ran without a claim of its own
    pid: int
    at: float  # when the callback started, by the wall clock


@dataclass
class Span:
    key: str
    tick: int
    pid: int
    start: float
    end: float | None = None  # None: the replica died during the run


@dataclass
class Fleet:
    server: object
    workdir: Path
    jobs: list[str]
    timeout: float = 1.0
    lease_ttl: float = 1.5
    key_prefix: str = field(default_factory=lambda: f"fleet-{uuid.uuid4().hex[:10]}")
    procs: list[subprocess.Popen] = field(default_factory=list)
    errors: dict[int, Path] = field(default_factory=dict)  # stderr file by pid

    def __post_init__(self) -> None:
        self.runs_path = self.workdir / "runs.log"
        self.spans_path = self.workdir / "spans.log"
        self.status_path = self.workdir / "status.log"

    def key(self, name: str) -> str:
        return f"{self.key_prefix}-{name}"

    def spawn(self, count: int) -> None:
        """Starts ``count`` replicas at once; waits until each is ready."""
        env = {**os.environ, "PYTHONUNBUFFERED": "1"}
        for _ in range(count):
            # Failed attempts print tracebacks: a file, not a pipe that could fill up.
            err = self.workdir / f"replica-{len(self.procs)}.err"
            config = {
                "url": self.server.url,
                "timeout": self.timeout,
                "lease_ttl": self.lease_ttl,
                "jobs": self.jobs,
                "key_prefix": self.key_prefix,
                "runs": str(self.runs_path),
                "spans": str(self.spans_path),
                "status": str(self.status_path),
            }
            with err.open("wb") as err_file:
                self.procs.append(subprocess.Popen(
                    [sys.executable, str(HERE / "scheduler_replica.py"), json.dumps(config)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err_file,
                    env=env, cwd=self.workdir,
                ))
            self.errors[self.procs[-1].pid] = err
        for proc in self.procs:
            line = proc.stdout.readline().decode().strip()
            if line != "ready":
                proc.wait(10)
                raise AssertionError(f"replica did not start: {line!r} {self.stderr(proc.pid)}")

    def go(self, register_at: list[float], stop_at: float) -> None:
        """Tells each replica when to register its jobs, and when all stop."""
        for proc, moment in zip(self.procs, register_at, strict=True):
            proc.stdin.write(f"go {moment!r} {stop_at!r}\n".encode())
            proc.stdin.close()

    def wait(self, timeout: float) -> dict[int, int]:
        """Waits for the replicas to end; their exit codes by pid (-9 for one killed)."""
        codes = {}
        deadline = time.monotonic() + timeout
        for proc in self.procs:
            try:
                proc.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise AssertionError(f"replica {proc.pid} did not stop in time") from None
            codes[proc.pid] = proc.returncode
            if proc.returncode not in (0, -signal.SIGKILL):
                raise AssertionError(f"replica {proc.pid} exited {proc.returncode}: "
                                     f"{self.stderr(proc.pid)}")
        return codes

    def kill_all(self) -> None:
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
            if not proc.stdin.closed:
                proc.stdin.close()

    def stderr(self, pid: int) -> str:
        return self.errors[pid].read_text(errors="replace")[-3000:]

    # -- what the replicas wrote -------------------------------------------

    def runs(self) -> list[Run]:
        if not self.runs_path.exists():
            return []
        found = []
        for line in self.runs_path.read_text().splitlines():
            key, tick, pid, at = line.rsplit(" ", 3)
            found.append(Run(key, None if tick == "none" else int(tick), int(pid), float(at)))
        return found

    def spans(self) -> list[Span]:
        if not self.spans_path.exists():
            return []
        spans: dict[tuple, Span] = {}
        for line in self.spans_path.read_text().splitlines():
            what, rest = line.split(" ", 1)
            key, tick, pid, at = rest.rsplit(" ", 3)
            ident = (key, int(tick), int(pid))
            if what == "start":
                spans[ident] = Span(key, int(tick), int(pid), float(at))
            else:
                spans[ident].end = float(at)
        return sorted(spans.values(), key=lambda s: s.start)

    def statuses(self) -> list[dict]:
        if not self.status_path.exists():
            return []
        return [json.loads(line) for line in self.status_path.read_text().splitlines()]

    def job(self, status: dict, key: str) -> dict:
        (entry,) = [job for job in status["jobs"] if job["key"] == key]
        return entry


def duplicates(runs: list[Run]) -> list:
    counts = Counter((run.key, run.tick) for run in runs)
    return sorted((key, tick, n) for (key, tick), n in counts.items() if n > 1)


def wait_until(condition, timeout: float, step: float = 0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def on_each(servers: dict, scenario) -> dict:
    """Runs ``scenario(server)`` for every server at the same time, in threads.

    Returns {name: result}; the result is the exception for a scenario that
    raised, so that each engine's test fails on its own.
    """
    results: dict = {}

    def run(name, server):
        try:
            results[name] = scenario(server)
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            results[name] = exc

    threads = [threading.Thread(target=run, args=item, name=f"fleet-{item[0]}")
               for item in servers.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results
