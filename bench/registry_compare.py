"""Registration, listing and removal: brisklet against APScheduler 3.x.

Each library runs in a fresh subprocess with its scheduler started (brisklet's
loop on its background thread, APScheduler's BackgroundScheduler on its own),
and registers N interval jobs of one hour, so that none becomes due:

  register   every("1h", fn)           against add_job(fn, "interval", hours=1)
  list       list_jobs() at 1,000, 10,000 and 100,000 registered jobs
             (the fastest of 3 calls)  against get_jobs()
  remove     remove_job(id) for every job, newest first, down to none
             against remove_job(id)

get_jobs() hands back the scheduler's own Job objects, while list_jobs()
builds a plain dict of sixteen keys per job; for scale, the APScheduler child
also times get_jobs() followed by a dict of each Job's eleven attributes in
Python. The garbage collector is off in both children: the figures are the
schedulers' own work.

    python bench/registry_compare.py                  # up to 100,000 jobs
    python bench/registry_compare.py --sizes 1000 10000
"""

import argparse
import gc
import json
import subprocess
import sys
import time

LIST_CALLS = 3


def noop():
    pass


def open_brisklet():
    import brisklet

    s = brisklet.Scheduler(max_workers=4)
    s.start_background()
    return (lambda: s.every("1h", noop)), s.list_jobs, s.remove_job, s.shutdown, None


def open_apscheduler():
    from apscheduler.schedulers.background import BackgroundScheduler

    s = BackgroundScheduler()
    s.start()

    def as_dicts():
        return [{"id": j.id, "name": j.name, "trigger": str(j.trigger),
                 "executor": j.executor, "func": j.func, "args": j.args,
                 "kwargs": j.kwargs, "misfire_grace_time": j.misfire_grace_time,
                 "coalesce": j.coalesce, "max_instances": j.max_instances,
                 "next_run_time": j.next_run_time} for j in s.get_jobs()]

    return ((lambda: s.add_job(noop, "interval", hours=1).id), s.get_jobs, s.remove_job,
            lambda: s.shutdown(wait=True), as_dicts)


def fastest(fn, calls):
    best = float("inf")
    for _ in range(calls):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
        del out
    return best


def child(which, sizes):
    gc.disable()
    add, listing, remove, stop, as_dicts = (
        open_brisklet if which == "brisklet" else open_apscheduler)()
    ids = []
    register_s = 0.0
    lists = {}
    for n in sorted(sizes):
        t = time.perf_counter()
        ids.extend(add() for _ in range(n - len(ids)))
        register_s += time.perf_counter() - t
        assert len(listing()) == n
        lists[str(n)] = {"list_ms": fastest(listing, LIST_CALLS) * 1000}
        if as_dicts:
            lists[str(n)]["list_dicts_ms"] = fastest(as_dicts, LIST_CALLS) * 1000
    t = time.perf_counter()
    for job_id in reversed(ids):
        remove(job_id)
    remove_s = time.perf_counter() - t
    stop()
    return {"jobs": len(ids), "register_us": register_s / len(ids) * 1e6,
            "remove_us": remove_s / len(ids) * 1e6, "list": lists}


def run_child(which, sizes):
    out = subprocess.run(
        [sys.executable, __file__, "--child", which, "--sizes", *map(str, sizes)],
        check=True, capture_output=True, text=True)
    # Its "list" is keyed by the job count as text, as JSON has it.
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", choices=["brisklet", "apscheduler"])
    ap.add_argument("--sizes", type=int, nargs="+", default=[1000, 10_000, 100_000])
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(args.child, args.sizes)))
        return

    a = run_child("apscheduler", args.sizes)
    b = run_child("brisklet", args.sizes)
    print(f"{'':<34} {'brisklet':>10} {'APScheduler':>12} {'ratio':>7}")
    print(f"{'register, us per job':<34} {b['register_us']:>10.2f} {a['register_us']:>12.2f} "
          f"{b['register_us'] / a['register_us']:>7.3f}")
    for n in sorted(args.sizes):
        bl, al = b["list"][str(n)]["list_ms"], a["list"][str(n)]["list_ms"]
        print(f"{f'list at {n} jobs, ms':<34} {bl:>10.2f} {al:>12.2f} {bl / al:>7.3f}"
              f"   (get_jobs + dicts: {a['list'][str(n)]['list_dicts_ms']:.2f} ms)")
    print(f"{'remove, us per job':<34} {b['remove_us']:>10.2f} {a['remove_us']:>12.2f} "
          f"{b['remove_us'] / a['remove_us']:>7.3f}")


if __name__ == "__main__":
    main()
