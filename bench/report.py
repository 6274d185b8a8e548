"""Runs the side-by-side benchmarks once and writes docs/benchmarks.md.

    make bench-report        # builds and installs what this needs, then runs it

or, inside an environment with brisklet, APScheduler 3.x, croniter and
matplotlib (.venv-bench after `make bench-report`):

    python bench/report.py --cron-bench build/bench/cron_bench
    python bench/report.py --seconds 2 --repeat 1 --lateness-jobs 100 1000 \\
        --registry-sizes 1000 10000 --out /tmp/page.md --plots /tmp/plots   # a quick look
    python bench/report.py --render build/bench-report/results.json   # the page again

Sections, each measured by the script named (see its docstring for the
method): lateness and CPU of interval jobs (lateness.py), async jobs
(async_lateness.py), registration and listing (registry_compare.py), cron
next-run (cron_compare.py, with the C++ cron_bench for the native search).
Every figure of the page comes from this one run; the raw figures are kept
in a JSON file beside the build output, from which --render rewrites the
page and its plots without measuring again.
"""

import argparse
import json
import math
import os
import platform
import subprocess
import sys
import time
from datetime import datetime, timezone
from importlib import metadata
from pathlib import Path
from zoneinfo import ZoneInfo

import async_lateness
import cron_compare
import lateness
import registry_compare

ROOT = Path(__file__).resolve().parent.parent
LIBRARIES = ("brisklet", "APScheduler", "croniter", "matplotlib")


# --- measuring --------------------------------------------------------------

def git(*args):
    # Only the end is trimmed: `status --porcelain` lines begin with a space.
    return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True,
                          check=True).stdout.rstrip()


def busiest():
    """The processes using the most CPU right now, as ps shows them."""
    out = subprocess.run(["ps", "-eo", "pcpu,etime,comm", "--sort=-pcpu"],
                         capture_output=True, text=True).stdout
    return out.splitlines()[:8]


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(next(l for l in f if l.startswith("MemTotal")).split()[1])
    changed = [l for l in git("status", "--porcelain", "--untracked-files=no").splitlines()
               if not l[3:].startswith(("docs/benchmarks.md", "docs/plots/"))]
    versions = {}
    for name in LIBRARIES:
        try:
            versions[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            versions[name] = None
    return {
        "cpu_model": model,
        "cores": os.cpu_count(),
        "cores_usable": len(os.sched_getaffinity(0)),
        "memory_gib": mem_kb / 2**20,
        "kernel": platform.release(),
        "python": f"{platform.python_implementation()} {platform.python_version()}",
        "date": datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": git("rev-parse", "HEAD"),
        "subject": git("log", "-1", "--format=%s"),
        "uncommitted": changed,
        "versions": versions,
    }


def median_run(runs):
    """The run with the median p99 (runs with no lateness at all last)."""
    ordered = sorted(runs, key=lambda r: (math.isnan(r["p99_ms"]), r["p99_ms"]))
    return ordered[len(ordered) // 2]


def measure(args):
    res = {"settings": {"seconds": args.seconds, "repeat": args.repeat,
                        "workers": args.workers, "lateness_jobs": args.lateness_jobs,
                        "async_jobs": args.async_jobs,
                        "registry_sizes": args.registry_sizes,
                        "cron_bench": bool(args.cron_bench)}}
    res["load_before"] = os.getloadavg()
    res["busiest_before"] = busiest()
    res["machine"] = machine()
    began = time.monotonic()
    say = lambda text: print(f"[{time.monotonic() - began:6.1f} s] {text}", flush=True)
    say(f"load average {res['load_before']}")

    say("machine floor: overshoot of 1 ms sleeps, 3 s")
    res["floor"] = lateness.run_child("floor", 0, 3, 0)

    # Each size's runs alternate between the libraries, so that a change in
    # the machine's load falls on both.
    res["lateness"] = {}
    for n in args.lateness_jobs:
        runs = res["lateness"][str(n)] = {"apscheduler": [], "brisklet": []}
        for i in range(args.repeat):
            for which in runs:
                r = lateness.run_child(which, n, args.seconds, args.workers)
                runs[which].append(r)
                say(f"lateness {n} jobs, {which} run {i + 1}: p50 {r['p50_ms']:.2f} ms, "
                    f"p99 {r['p99_ms']:.2f} ms, {r['executions']}/{r['expected']} ticks, "
                    f"CPU {r['cpu_per_s']:.3f} s/s")

    res["async"] = {c: [] for c in async_lateness.CONFIGS}
    for i in range(args.repeat):
        for which in async_lateness.CONFIGS:
            r = async_lateness.run_child(which, args.async_jobs, args.seconds, args.workers)
            res["async"][which].append(r)
            say(f"async {args.async_jobs} jobs, {which} run {i + 1}: p50 {r['p50_ms']:.2f} ms, "
                f"p99 {r['p99_ms']:.2f} ms, {r['executions']}/{r['expected']} ticks, "
                f"CPU {r['cpu_per_s']:.3f} s/s")

    res["registry"] = {}
    for which in ("apscheduler", "brisklet"):
        res["registry"][which] = registry_compare.run_child(which, args.registry_sizes)
        say(f"registry, {which}: done")

    res["cron"] = cron_compare.measure(args.cron_bench, runs=3)
    say("cron next-run: done")

    res["elapsed_s"] = time.monotonic() - began
    res["load_after"] = os.getloadavg()
    res["busiest_after"] = busiest()
    say(f"load average {res['load_after']}")
    return res


# --- the page ---------------------------------------------------------------

def ms(x):
    if math.isnan(x):
        return "–"
    return f"{x:.2f}" if abs(x) < 10 else f"{x:.1f}" if abs(x) < 100 else f"{x:.0f}"


def us(x):
    return f"{x:.3f}" if x < 1 else f"{x:.2f}" if x < 100 else f"{x:.0f}"


def ratio(b, a):
    if not a or math.isnan(a) or math.isnan(b):
        return "–"
    r = b / a
    return f"{r:.2g}" if r < 0.01 else f"{r:.3g}"


def count(n):
    return f"{n:,}"


def table(header, rows, align=None):
    align = align or ["---"] + ["--:"] * (len(header) - 1)
    lines = ["| " + " | ".join(header) + " |", "| " + " | ".join(align) + " |"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def load(values):
    return " / ".join(f"{v:.2f}" for v in values)


def plots(res, out_dir, link):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    out_dir.mkdir(parents=True, exist_ok=True)

    def axes(sizes):
        fig, ax = plt.subplots(figsize=(8.5, 4.8), dpi=120)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(sizes, [count(n) for n in sizes])
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.yaxis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda y, _: f"{y:g}"))
        ax.yaxis.set_minor_formatter(NullFormatter())
        return fig, ax

    def finish(fig, ax, name):
        ax.margins(x=0.08, y=0.12)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1), frameon=False)
        fig.tight_layout()
        fig.savefig(out_dir / name)
        plt.close(fig)
        return f"{link}/{name}"
    colours = {"brisklet": "tab:blue", "apscheduler": "tab:orange"}
    names = {"brisklet": "brisklet", "apscheduler": "APScheduler 3.x"}
    sizes = sorted(int(n) for n in res["lateness"])
    chosen = {w: [median_run(res["lateness"][str(n)][w]) for n in sizes]
              for w in ("brisklet", "apscheduler")}
    files = {}

    fig, ax = axes(sizes)
    for w, runs in chosen.items():
        for key, label, style, size in (("p50_ms", "p50", "o-", 6), ("p99_ms", "p99", "s--", 6),
                                        ("max_ms", "max", "^:", 9)):
            ax.plot(sizes, [max(r[key], 0.01) for r in runs], style, color=colours[w],
                    markersize=size, mfc="none" if label == "max" else colours[w],
                    label=f"{names[w]} {label}")
    ax.axhline(res["floor"]["p99_ms"], color="grey", lw=0.8, ls="-.",
               label="machine floor:\np99 overshoot\nof a 1 ms sleep")
    ax.set_xlabel("jobs, each every second")
    ax.set_ylabel("lateness after the intended tick (ms)")
    ax.set_title(f"Lateness, {res['settings']['workers']} worker threads each")
    files["lateness"] = finish(fig, ax, "lateness.png")

    fig, ax = axes(sizes)
    for w, runs in chosen.items():
        values = [r["cpu_per_s"] for r in runs]
        ax.plot(sizes, values, "o-", color=colours[w], label=names[w])
        for n, v in zip(sizes, values):
            ax.annotate(f"{v:.3f}", (n, v), textcoords="offset points", xytext=(-6, 6),
                        ha="right", fontsize=8, color=colours[w])
    ax.set_xlabel("jobs, each every second")
    ax.set_ylabel("process CPU seconds per second")
    ax.set_title("CPU while the jobs run (every thread of the process)")
    files["cpu"] = finish(fig, ax, "cpu.png")

    reg = res["registry"]
    lsizes = sorted(int(n) for n in reg["brisklet"]["list"])
    fig, ax = axes(lsizes)
    for values, label, style, colour in (
            ([reg["brisklet"]["list"][str(n)]["list_ms"] for n in lsizes],
             "brisklet list_jobs()", "o-", colours["brisklet"]),
            ([reg["apscheduler"]["list"][str(n)]["list_ms"] for n in lsizes],
             "APScheduler get_jobs()", "o-", colours["apscheduler"]),
            ([reg["apscheduler"]["list"][str(n)]["list_dicts_ms"] for n in lsizes],
             "APScheduler get_jobs()\n+ a dict per job in Python", "s--",
             colours["apscheduler"])):
        ax.plot(lsizes, values, style, color=colour, label=label)
    ax.set_xlabel("registered jobs")
    ax.set_ylabel("one listing (ms, fastest of 3)")
    ax.set_title("Listing the jobs")
    files["listing"] = finish(fig, ax, "listing.png")
    return files


def local(ts, zone):
    return datetime.fromtimestamp(ts, ZoneInfo(zone)).strftime("%Y-%m-%d %H:%M %Z")


def page(res, files):
    m, st = res["machine"], res["settings"]
    v = m["versions"]
    out = []
    w = out.append
    dirty = (" with uncommitted changes to " + ", ".join(l[3:] for l in m["uncommitted"])
             if m["uncommitted"] else "")
    w("# Benchmarks\n")
    w("brisklet side by side with APScheduler 3.x (and croniter for cron "
      "expressions). This page and its plots are written by `make bench-report` "
      "([bench/report.py](../bench/report.py)): **every figure here comes from one "
      "run of it**, and every comparison is a ratio of two figures of that same run, "
      "brisklet ÷ the other library, so that below 1 brisklet takes less time or CPU. "
      "The machine is shared and noisy: compare the ratios, not the absolute figures "
      "with another run's.\n")
    w(table(["", ""], [
        ["date", m["date"]],
        ["commit measured", f"`{m['commit'][:12]}` ({m['subject']}){dirty}"],
        ["CPU", f"{m['cpu_model']}, {m['cores']} cores ({m['cores_usable']} usable)"],
        ["memory", f"{m['memory_gib']:.0f} GiB"],
        ["system", f"Linux {m['kernel']}, {m['python']}"],
        ["libraries", ", ".join(f"{k} {v[k]}" for k in LIBRARIES)],
        ["load average (1 / 5 / 15 min)",
         f"{load(res['load_before'])} before, {load(res['load_after'])} after"],
        ["machine floor", f"a 1 ms sleep overshoots by {ms(res['floor']['p50_ms'])} ms "
                          f"(p50), {ms(res['floor']['p99_ms'])} ms (p99), "
                          f"{ms(res['floor']['max_ms'])} ms (max)"],
        ["run time", f"{res['elapsed_s'] / 60:.1f} minutes of measuring"],
    ], ["---", "---"]))
    w("\nNothing else on the machine is stopped for the run (it is shared with builds "
      "and test runs): the load averages above say how busy it was.\n")

    # 1. Lateness and CPU.
    sizes = sorted(int(n) for n in res["lateness"])
    rep = st["repeat"]
    w("## Lateness and CPU of interval jobs\n")
    w(f"N jobs, each `every(\"1s\")` with a trivial callable that notes when it "
      f"starts, for {st['seconds']:g} s ([bench/lateness.py](../bench/lateness.py)): "
      f"brisklet with `max_workers={st['workers']}` against APScheduler's "
      f"`BackgroundScheduler` with a `ThreadPoolExecutor({st['workers']})`, each in a "
      "process of its own. Lateness is a run's start minus its tick's ideal time on the "
      "job's own one-second grid, anchored where the job was registered; it reads from "
      "−50 ms to 950 ms (a run later than that would count as the next tick's). "
      "*Ticks* are the runs of ticks due inside the window against the ticks due there. "
      "CPU is the process's CPU time (every thread) per second of wall time from start "
      f"to stopped. Each row is, of {rep} run{'s' if rep > 1 else ''} (the two "
      "libraries taking turns), the one with the median p99; the last column has every "
      "run's p99.\n")
    rows, ratios = [], []
    for n in sizes:
        runs = res["lateness"][str(n)]
        pick = {x: median_run(runs[x]) for x in runs}
        for x, name in (("brisklet", "brisklet"), ("apscheduler", "APScheduler")):
            r = pick[x]
            rows.append([count(n), name, ms(r["p50_ms"]), ms(r["p99_ms"]), ms(r["max_ms"]),
                         f"{count(r['executions'])} / {count(r['expected'])}",
                         f"{r['cpu_per_s']:.3f}",
                         ", ".join(ms(q["p99_ms"]) for q in runs[x])])
        b, a = pick["brisklet"], pick["apscheduler"]
        ratios.append([count(n), ratio(b["p50_ms"], a["p50_ms"]),
                       ratio(b["p99_ms"], a["p99_ms"]), ratio(b["max_ms"], a["max_ms"]),
                       ratio(b["cpu_per_s"], a["cpu_per_s"])])
    w(table(["jobs", "scheduler", "p50 ms", "p99 ms", "max ms", "ticks run / due",
             "CPU s per s", "p99 ms of each run"], rows,
            ["--:", "---", "--:", "--:", "--:", "--:", "--:", "--:"]))
    w("\nbrisklet ÷ APScheduler:\n")
    w(table(["jobs", "p50", "p99", "max", "CPU"], ratios))
    w(f"\n![Lateness p50, p99 and max by job count]({files['lateness']})\n")
    w(f"![CPU seconds per second by job count]({files['cpu']})\n")

    # 2. Async jobs.
    w("## Async jobs\n")
    w(f"{count(st['async_jobs'])} `async def` jobs every second for {st['seconds']:g} s "
      "([bench/async_lateness.py](../bench/async_lateness.py)), lateness and CPU as "
      "above: APScheduler's `AsyncIOScheduler` started inside a running asyncio loop; "
      "brisklet with its jobs registered and `start_background()` called inside a "
      "running loop, so that the coroutines run on that application loop; and "
      "brisklet with no application loop, the coroutines running on the scheduler's "
      f"own loop (one thread). Of {rep} run{'s' if rep > 1 else ''} each, the one with the "
      "median p99.\n")
    names = {"apscheduler": "APScheduler AsyncIOScheduler",
             "brisklet app": "brisklet, the application's loop",
             "brisklet workers": "brisklet, its own loop"}
    pick = {c: median_run(runs) for c, runs in res["async"].items()}
    rows = [[names[c], ms(r["p50_ms"]), ms(r["p99_ms"]), ms(r["max_ms"]),
             f"{count(r['executions'])} / {count(r['expected'])}", f"{r['cpu_per_s']:.3f}",
             ", ".join(ms(q["p99_ms"]) for q in res["async"][c])]
            for c, r in pick.items()]
    w(table(["scheduler", "p50 ms", "p99 ms", "max ms", "ticks run / due", "CPU s per s",
             "p99 ms of each run"], rows))
    a = pick["apscheduler"]
    w("\nbrisklet ÷ APScheduler:\n")
    w(table(["brisklet on", "p50", "p99", "max", "CPU"],
            [[names[c].split(", ")[1], ratio(pick[c]["p50_ms"], a["p50_ms"]),
              ratio(pick[c]["p99_ms"], a["p99_ms"]), ratio(pick[c]["max_ms"], a["max_ms"]),
              ratio(pick[c]["cpu_per_s"], a["cpu_per_s"])]
             for c in ("brisklet app", "brisklet workers")]))
    w("")

    # 3. Registration and listing.
    reg = res["registry"]
    b, a = reg["brisklet"], reg["apscheduler"]
    lsizes = sorted(int(n) for n in b["list"])
    w("## Registration and listing\n")
    w("Each library in a process of its own with its scheduler started and the garbage "
      "collector off ([bench/registry_compare.py](../bench/registry_compare.py)), "
      f"registering {count(b['jobs'])} interval jobs of one hour (none becomes due), "
      f"listing them at {', '.join(count(n) for n in lsizes)} registered jobs (the "
      f"fastest of 3 calls), then removing every job by id, newest first.\n")
    rows = [['`every("1h", fn)` / `add_job(fn, "interval", hours=1)`, µs per job',
             us(b["register_us"]), us(a["register_us"]),
             ratio(b["register_us"], a["register_us"])]]
    for n in lsizes:
        bl, al = b["list"][str(n)]["list_ms"], a["list"][str(n)]["list_ms"]
        rows.append([f"`list_jobs()` / `get_jobs()` at {count(n)} jobs, ms", ms(bl), ms(al),
                     ratio(bl, al)])
    rows.append(["`remove_job(id)`, µs per job", us(b["remove_us"]), us(a["remove_us"]),
                 ratio(b["remove_us"], a["remove_us"])])
    w(table(["operation", "brisklet", "APScheduler", "brisklet ÷ APScheduler"], rows))
    w("\n`get_jobs()` hands back the scheduler's own `Job` objects, while `list_jobs()` "
      "makes a new plain dict of sixteen keys per job (strings for the id, the name, the "
      "schedule and the times among them). For scale, the same run also timed "
      "`get_jobs()` followed by a dict of each `Job`'s eleven attributes built in "
      "Python:\n")
    w(table(["jobs", "brisklet `list_jobs()` ms", "`get_jobs()` + dicts ms",
             "brisklet ÷ that"],
            [[count(n), ms(b["list"][str(n)]["list_ms"]),
              ms(a["list"][str(n)]["list_dicts_ms"]),
              ratio(b["list"][str(n)]["list_ms"], a["list"][str(n)]["list_dicts_ms"])]
             for n in lsizes]))
    w(f"\n![Listing time by job count]({files['listing']})\n")

    # 4. Cron next-run.
    c = res["cron"]
    zone = c["zone"]
    w("## Cron next-run\n")
    w(f"The next run of four expressions in the zone {zone}, each from a fixed start "
      "([bench/cron_compare.py](../bench/cron_compare.py))" +
      (". " if "native" in c else ": brisklet's native search was not measured in this run.\n"))
    if "native" in c:
        out[-1] += ("brisklet's figure is its native search alone, measured by the C++ benchmark "
          "[bench/cron_bench.cc](../bench/cron_bench.cc) (the mean of 20,000 calls from "
          "the same start; of 3 runs of it, the fastest); croniter's is `get_next()` on "
          "an iterator made once, after `set_current()` puts it back at the start (the "
          "fastest of 5 rounds; `set_current()` alone is the last column).\n")
        rows = []
        for case in c["cases"]:
            e = case["expression"]
            n, k = c["native"][e], c["croniter"][e]
            same = ("same" if n["next"] == int(k["next"]) else
                    f"brisklet {local(n['next'], zone)}, croniter "
                    f"{local(int(k['next']), zone)}")
            rows.append([f"`{e}`", case["label"], local(case["start"], zone),
                         us(n["ns"] / 1000), us(k["us"]), ratio(n["ns"] / 1000, k["us"]),
                         same, us(k["set_current_us"])])
        w(table(["expression", "case", "from", "brisklet µs", "croniter µs",
                 "brisklet ÷ croniter", "next run", "`set_current()` µs"], rows,
                ["---", "---", "---", "--:", "--:", "--:", "---", "--:"]))
        differ = [r for r in rows if r[6] != "same"]
        if differ:
            w("\nWhere the next runs differ, the two libraries treat a local time that "
              "daylight saving skips differently: brisklet does not run that day "
              "([schedules.md](schedules.md)), croniter moves the run to a time that "
              "exists.\n")
        else:
            w("")
    w("End to end through the public API with `TZ` set to that zone, from the time of "
      "the run: `Scheduler.cron(expression, fn)`, which parses the expression, searches "
      "and registers a job, against `croniter(expression, now).get_next()`, which "
      "parses and searches. brisklet's `every(\"1h\", fn)`, the same registration "
      f"without a cron search, took {us(c['api_every_us'])} µs per call.\n")
    w(table(["expression", "brisklet `cron()` µs", "croniter µs", "brisklet ÷ croniter"],
            [[f"`{case['expression']}`", us(c["api"][case["expression"]]["brisklet_us"]),
              us(c["api"][case["expression"]]["croniter_us"]),
              ratio(c["api"][case["expression"]]["brisklet_us"],
                    c["api"][case["expression"]]["croniter_us"])]
             for case in c["cases"]]))
    w("")

    # Where brisklet comes out behind, found from the figures above.
    behind = []
    for n in sizes:
        runs = res["lateness"][str(n)]
        bp, ap = median_run(runs["brisklet"]), median_run(runs["apscheduler"])
        for key, what in (("p50_ms", "p50 lateness"), ("p99_ms", "p99 lateness"),
                          ("max_ms", "maximum lateness"), ("cpu_per_s", "CPU")):
            if bp[key] > ap[key]:
                behind.append(f"{what} at {count(n)} interval jobs "
                              f"({ratio(bp[key], ap[key])}×)")
        if bp["executions"] < bp["expected"]:
            behind.append(f"{bp['expected'] - bp['executions']} ticks of "
                          f"{count(bp['expected'])} not run at {count(n)} interval jobs")
    ap = pick["apscheduler"]
    for cfg in ("brisklet app", "brisklet workers"):
        bp = pick[cfg]
        for key, what in (("p50_ms", "p50 lateness"), ("p99_ms", "p99 lateness"),
                          ("cpu_per_s", "CPU")):
            if bp[key] > ap[key]:
                behind.append(f"async jobs on {names[cfg].split(', ')[1]}: {what} "
                              f"({ratio(bp[key], ap[key])}×)")
    if b["register_us"] > a["register_us"]:
        behind.append(f"registration ({ratio(b['register_us'], a['register_us'])}×)")
    slow_lists = [n for n in lsizes
                  if b["list"][str(n)]["list_ms"] > a["list"][str(n)]["list_ms"]]
    if slow_lists:
        listed = {n: (b["list"][str(n)]["list_ms"], a["list"][str(n)]["list_ms"])
                  for n in slow_lists}
        behind.append("listing at " + ", ".join(
            f"{count(n)} jobs ({ratio(*listed[n])}×)" for n in slow_lists))
    if b["remove_us"] > a["remove_us"]:
        behind.append(f"removal ({ratio(b['remove_us'], a['remove_us'])}×)")
    w("## Where brisklet comes out behind\n")
    if behind:
        w("In this run: " + "; ".join(behind) + ".\n")
        if slow_lists:
            w("Listing is behind by construction: `get_jobs()` copies a list of objects "
              "that already exist, while `list_jobs()` copies every job out of the native "
              "registry under its lock, sorts them by id and makes a dict per job (a copy of "
              "a template, with the job's own values set), so the two calls do unlike work; the second "
              "listing table shows what making comparable dicts costs in Python.\n")
        if any(pick[cfg][key] > ap[key] for cfg in ("brisklet app", "brisklet workers")
               for key in ("p50_ms", "p99_ms", "cpu_per_s")):
            w("For async jobs: a worker creates each coroutine and hands it to its loop "
              "(one thread-safe call per batch), and the loop books it from the task's "
              "done-callback; APScheduler's `AsyncIOScheduler` creates and runs them on the "
              "loop's own thread, with no crossing between threads at all.\n")
    else:
        w("Nowhere in this run.\n")
    return "\n".join(out)


# The page's hand-kept tail: the load benchmarks (bench/awaiting_coroutines.py,
# busy_threads.py, cron_boundary.py, failure_cost.py, failing_jobs.py), run
# with `make bench-load`, whose figures are pasted there; kept when the page
# is made anew.
KEPT_FROM = "## Under load"


def render(res, out, plot_dir):
    files = plots(res, plot_dir, os.path.relpath(plot_dir, out.parent))
    kept = ""
    if out.exists():
        old = out.read_text()
        if KEPT_FROM in old:
            kept = "\n" + old[old.index(KEPT_FROM):]
    out.write_text(page(res, files) + kept)
    print(f"wrote {out} and {', '.join(sorted(files.values()))}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--lateness-jobs", type=int, nargs="+", default=[100, 1000, 10_000])
    ap.add_argument("--async-jobs", type=int, default=1000)
    ap.add_argument("--registry-sizes", type=int, nargs="+",
                    default=[1000, 10_000, 100_000])
    ap.add_argument("--cron-bench", help="path of the built C++ cron_bench")
    ap.add_argument("--out", type=Path, default=ROOT / "docs" / "benchmarks.md")
    ap.add_argument("--plots", type=Path, default=ROOT / "docs" / "plots")
    ap.add_argument("--results", type=Path,
                    default=ROOT / "build" / "bench-report" / "results.json")
    ap.add_argument("--render", type=Path, metavar="RESULTS",
                    help="write the page from a results file, measuring nothing")
    args = ap.parse_args()

    if args.render:
        render(json.loads(args.render.read_text()), args.out, args.plots)
        return
    missing = [n for n in LIBRARIES if n != "brisklet" and not _installed(n)]
    aps = _installed("APScheduler")
    if missing or not (aps or "").startswith("3."):
        sys.exit(f"needs APScheduler 3.x, croniter and matplotlib (missing: {missing}, "
                 f"APScheduler {aps}): run `make bench-report`")
    res = measure(args)
    args.results.parent.mkdir(parents=True, exist_ok=True)
    args.results.write_text(json.dumps(res, indent=1))
    print(f"raw figures in {args.results}")
    render(res, args.out, args.plots)


def _installed(name):
    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return None


if __name__ == "__main__":
    main()
