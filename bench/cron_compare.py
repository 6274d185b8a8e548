"""Cost of a cron next-run computation: brisklet against croniter.

Four expressions, in the zone Europe/Berlin, each from a fixed start:

  * * * * *      every minute      from 2025-01-02 12:00 UTC
  0 9 * * 1-5    weekdays 9:00     from 2025-01-03 12:00 UTC (a Friday)
  0 0 29 2 *     29 February       from 2025-01-02 12:00 UTC (next: 2028)
  30 2 * * *     daily 02:30       from 2025-03-29 12:00 UTC: the next day is
                                   the spring-forward day, which has no 02:30

brisklet's figure is its native search alone, taken from the C++ benchmark
bench/cron_bench.cc (its "fast ns" column: the mean of 20,000 calls of the
search from the same starts, whose rows these are), run --runs times, the
least disturbed run kept. croniter's is get_next() on an iterator made once,
after set_current() puts it back at the start (that call is in the figure
and is also timed alone), the fastest of 5 rounds.

End to end through the public API, with TZ=Europe/Berlin and from now:
Scheduler.cron(expression, fn), which parses, searches and registers a job
(every("1h", fn) is timed too: the registration without a cron search),
against croniter(expression, now).get_next(), which parses and searches.

    python bench/cron_compare.py --cron-bench build/bench/cron_bench
    python bench/cron_compare.py             # the public API part only

croniter is only needed here (and in the report): `make bench-report`
installs it into the benchmark's environment.
"""

import argparse
import json
import os
import subprocess
import sys
import time
import timeit

ZONE = "Europe/Berlin"
# (expression, the case label of cron_bench's row, start as Unix time)
CASES = [
    ("* * * * *", "every minute", 1735819200),
    ("0 9 * * 1-5", "weekdays 9:00", 1735905600),
    ("0 0 29 2 *", "29 Feb from 2025", 1735819200),
    ("30 2 * * *", "daily 02:30", 1743249600),
]
ROUNDS = 5
API_CALLS = 2000


def noop():
    pass


def per_call_us(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=ROUNDS)) / number * 1e6


def child():
    """Runs with TZ set to ZONE; prints croniter's and the public API's figures."""
    from datetime import datetime
    from zoneinfo import ZoneInfo

    import brisklet
    from croniter import croniter

    zone = ZoneInfo(ZONE)
    out = {"croniter": {}, "api": {}}
    for expression, _, start_ts in CASES:
        start = datetime.fromtimestamp(start_ts, zone)
        it = croniter(expression, start)

        def step():
            it.set_current(start, force=True)
            return it.get_next(float)

        out["croniter"][expression] = {
            "us": per_call_us(step, 500),
            "set_current_us": per_call_us(lambda: it.set_current(start, force=True), 500),
            "next": step(),
        }

    def registration_us(register):
        best = float("inf")
        for _ in range(ROUNDS):
            s = brisklet.Scheduler()  # a fresh, empty one each round
            t = time.perf_counter()
            for _ in range(API_CALLS):
                register(s)
            best = min(best, time.perf_counter() - t)
        return best / API_CALLS * 1e6

    out["api_every_us"] = registration_us(lambda s: s.every("1h", noop))
    for expression, _, _ in CASES:
        out["api"][expression] = {
            "brisklet_us": registration_us(lambda s: s.cron(expression, noop)),
            "croniter_us": per_call_us(
                lambda: croniter(expression, datetime.now(zone)).get_next(float), 200),
        }
    return out


def native(cron_bench, runs):
    """{expression: (ns, next run)} from cron_bench's Europe/Berlin rows, the
    smallest ns of `runs` runs."""
    best = {}
    for _ in range(runs):
        text = subprocess.run([cron_bench], check=True, capture_output=True,
                              text=True).stdout
        for expression, label, _ in CASES:
            for line in text.splitlines():
                if line.startswith(ZONE) and f" {expression} " in line and label in line:
                    fields = line[line.index(label) + len(label):].split()
                    ns, result = float(fields[0]), fields[-1]
                    break
            else:
                raise SystemExit(f"no row for {expression!r} ({label}) in {cron_bench}'s output")
            if expression not in best or ns < best[expression][0]:
                best[expression] = (ns, None if result == "fallback" else int(result))
    return best


def measure(cron_bench=None, runs=3):
    out = subprocess.run([sys.executable, __file__, "--child"], check=True,
                         capture_output=True, text=True, env={**os.environ, "TZ": ZONE})
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["zone"] = ZONE
    result["cases"] = [{"expression": e, "label": l, "start": s} for e, l, s in CASES]
    if cron_bench:
        result["native"] = {e: {"ns": ns, "next": nxt}
                            for e, (ns, nxt) in native(cron_bench, runs).items()}
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--cron-bench", help="path of the built C++ cron_bench")
    ap.add_argument("--runs", type=int, default=3, help="cron_bench runs; the fastest is kept")
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child()))
        return
    r = measure(args.cron_bench, args.runs)
    if "native" in r:
        print(f"next run from a fixed start, {ZONE}: brisklet's native search (cron_bench) "
              "against croniter get_next()")
        print(f"{'expression':<14} {'brisklet us':>11} {'croniter us':>11} {'ratio':>8}  next run")
        for e, _, _ in CASES:
            b, c = r["native"][e], r["croniter"][e]
            same = "same" if b["next"] == int(c["next"]) else \
                f"differ: brisklet {b['next']}, croniter {int(c['next'])}"
            print(f"{e:<14} {b['ns'] / 1000:>11.3f} {c['us']:>11.2f} "
                  f"{b['ns'] / 1000 / c['us']:>8.4f}  {same}")
    print(f"\nthrough the public API with TZ={ZONE}, from now: Scheduler.cron() against "
          f"croniter(expr, now).get_next(); every('1h') for scale: {r['api_every_us']:.2f} us")
    print(f"{'expression':<14} {'brisklet us':>11} {'croniter us':>11} {'ratio':>8}")
    for e, _, _ in CASES:
        a = r["api"][e]
        print(f"{e:<14} {a['brisklet_us']:>11.2f} {a['croniter_us']:>11.2f} "
              f"{a['brisklet_us'] / a['croniter_us']:>8.4f}")


if __name__ == "__main__":
    main()
