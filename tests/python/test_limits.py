"""Bounded cost for unbounded input.

A schedule text over 4,096 bytes is refused before it is parsed, and the
error quotes only its start and its size. A job's exception text is kept in
last_error cut to 2,000 characters, so that every list_jobs() does not copy
megabytes, while the traceback on standard error keeps all of it.
"""

import json
import time

import pytest

from procs import assert_clean, run_script

INTERVAL_HINT = "': expected formats like '10s', '5m' or '1h'"
CRON_HINT = (
    "': expected 5 fields like '0 * * * *' (minute hour day-of-month month day-of-week)"
)

REGISTER = {
    "every": (lambda s, text: s.every(text, print), "invalid interval '", INTERVAL_HINT),
    "every-decorator": (lambda s, text: s.every(text)(print), "invalid interval '",
                        INTERVAL_HINT),
    "cron": (lambda s, text: s.cron(text, print), "invalid cron expression '", CRON_HINT),
    "cron-decorator": (lambda s, text: s.cron(text)(print), "invalid cron expression '",
                       CRON_HINT),
}


def shortened(text):
    """How a refused text is quoted: its first 60 bytes, cut back to a whole
    character, then "..." and its size in bytes."""
    data = text.encode()
    cut = 60
    while data[cut] & 0xC0 == 0x80:
        cut -= 1
    return data[:cut].decode() + f"...[{len(data)} bytes]"


# Texts that would be valid, or plainly invalid, but for their size.
LONG_TEXTS = {
    "every": {
        "digits": "0" * 4095 + "1s",            # 4,097 bytes, 1 too many
        "padded": "1s" + " " * 4095,            # white space counts too
        "megabyte": "1" * (1 << 20),
        "multibyte": "a" + "\u00e9" * 3000,     # the 60th byte is inside a character
    },
    "cron": {
        "digits": "0" * 4089 + " * * * *",      # 4,097 bytes
        "list": "*," * (1 << 19),               # 1 MB
        "multibyte": "\u00e9" * 2049,           # 4,098 bytes in 2,049 characters
        "lines": "0 0 * * *\n" * 500,
    },
}
LONG_CASES = [
    (register, name)
    for register in REGISTER
    for name in LONG_TEXTS[register.split("-")[0]]
]


@pytest.mark.parametrize("register, name", LONG_CASES, ids=["-".join(c) for c in LONG_CASES])
def test_a_long_schedule_text_is_refused_at_once_quoting_its_start_and_size(s, register, name):
    call, prefix, hint = REGISTER[register]
    text = LONG_TEXTS[register.split("-")[0]][name]
    assert len(text.encode()) > 4096
    best = float("inf")
    for _ in range(3):  # the least disturbed of three
        start = time.perf_counter()
        with pytest.raises(ValueError) as info:
            call(s, text)
        best = min(best, time.perf_counter() - start)
    assert str(info.value) == prefix + shortened(text) + hint
    assert s.list_jobs() == []
    assert best < 0.02, f"{best * 1000:.1f} ms"


@pytest.mark.parametrize(
    "register, text, shown",
    [
        ("every", "0" * 4094 + "1s", "every 1s"),
        ("every", "\t1s" + " " * 4093, "every 1s"),
        ("cron", "0" * 4088 + " * * * *", "cron " + "0" * 4088 + " * * * *"),
    ],
    ids=["interval-digits", "interval-padded", "cron-digits"],
)
def test_a_text_of_exactly_4096_bytes_is_parsed_as_usual(s, register, text, shown):
    assert len(text.encode()) == 4096
    REGISTER[register][0](s, text)
    assert [j["schedule"] for j in s.list_jobs()] == [shown]


def test_a_long_invalid_text_within_the_limit_is_quoted_whole(s):
    text = "0 " * 2048  # 4,096 bytes, too many fields
    with pytest.raises(ValueError) as info:
        s.cron(text, print)
    assert str(info.value) == "invalid cron expression '" + text + CRON_HINT


# Failing jobs whose messages straddle the cut, one of them 20 MB. The
# program reports what last_error holds and what list_jobs() costs then.
BIG = 20_000_000
MESSAGES = {
    "at_limit": "'m' * 2000",
    "over_limit": "'m' * 2001",
    "accented": "'\\u00e9' * 3000",
    "huge": f"'<' + 'x' * {BIG - 2} + '>'",
}


@pytest.fixture(scope="module")
def huge_failures():
    jobs = "\n".join(
        f"def {name}():\n    raise ValueError({expr})\nids[{name!r}] = s.every('1s', {name})"
        for name, expr in MESSAGES.items()
    )
    proc = run_script(
        f"""
import brisklet, json, time
s = brisklet.Scheduler(max_workers=2)
ids = {{}}
{jobs}
s.start_background()
while min(j["error_count"] for j in s.list_jobs()) == 0:
    time.sleep(0.01)
s.shutdown()
# The same jobs in a scheduler that never ran them are the baseline; the
# best of several rounds leaves out the moments the machine was busy.
baseline = brisklet.Scheduler()
for job in (at_limit, over_limit, accented, huge):
    baseline.every("1s", job)
def best(scheduler):
    rounds = []
    for _ in range(10):
        start = time.perf_counter()
        for _ in range(20):
            scheduler.list_jobs()
        rounds.append(time.perf_counter() - start)
    return min(rounds)
ratio = best(s) / best(baseline)
listed = {{j["id"]: j for j in s.list_jobs()}}
errors = {{name: listed[job_id]["last_error"] for name, job_id in ids.items()}}
counts = {{name: listed[job_id]["error_count"] for name, job_id in ids.items()}}
print(json.dumps({{"errors": errors, "error_counts": counts, "list_jobs_ratio": ratio}}))
""",
        timeout=60,
    )
    assert_clean(proc)
    return json.loads(proc.stdout), proc.stderr


@pytest.mark.parametrize(
    "name, expected",
    [
        ("at_limit", "ValueError: " + "m" * 2000),
        ("over_limit", "ValueError: " + "m" * 2000 + "... [cut: 2001 characters in all]"),
        ("accented", "ValueError: " + "\u00e9" * 2000 + "... [cut: 3000 characters in all]"),
        ("huge", "ValueError: <" + "x" * 1999 + f"... [cut: {BIG} characters in all]"),
    ],
)
def test_last_error_keeps_2000_characters_of_the_message(huge_failures, name, expected):
    report, _ = huge_failures
    assert report["errors"][name] == expected


def test_list_jobs_stays_fast_after_a_huge_failure(huge_failures):
    # Copying the 20 MB message on each call would make it thousands of
    # times slower than listing jobs that never failed.
    report, _ = huge_failures
    assert report["list_jobs_ratio"] < 20, report["list_jobs_ratio"]


def test_the_traceback_on_stderr_keeps_the_whole_message(huge_failures):
    report, stderr = huge_failures
    # One traceback per failure; a slow first report can let a job fail
    # again before the others have failed once.
    counts = report["error_counts"]
    assert stderr.count("ValueError: <" + "x" * (BIG - 2) + ">\n") == counts["huge"]
    assert stderr.count("ValueError: " + "m" * 2001 + "\n") == counts["over_limit"]
    assert stderr.count("ValueError: " + "\u00e9" * 3000 + "\n") == counts["accented"]
    assert min(counts.values()) >= 1
