"""every(), cron() and JobDecorator: conversions, validation, names, forms."""

import functools
import gc
import re
import subprocess
import sys
import textwrap
import threading
import weakref
from fractions import Fraction

import pytest

import brisklet
from notes import assert_no_note, assert_note, assert_notes

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
BACKOFF_ERROR = "retry_backoff must be a non-negative number of seconds (0 disables the wait)"
TIMEOUT_ERROR = "timeout must be a positive number of seconds, or None for no timeout"
INSTANCES_ERROR = (
    "max_instances must be at least 1; a job that can never run is a typo, not a config"
)
OVERFLOW = "overflow when adding duration to instant"


def tick():
    pass


def only_job(s):
    (job,) = s.list_jobs()
    return job


def test_direct_call_returns_a_fresh_uuid4(s):
    ids = {s.every("5s", tick) for _ in range(50)} | {s.cron("0 9 * * 1-5", tick)}
    assert len(ids) == 51
    for job_id in ids:
        assert type(job_id) is str
        assert UUID4.fullmatch(job_id)
    assert {j["id"] for j in s.list_jobs()} == ids


@pytest.mark.parametrize(
    "register",
    [
        lambda s: s.every("5s"),
        lambda s: s.every("5s", None),
        lambda s: s.every("5s", callback=None, max_retries=2),
        lambda s: s.cron("0 * * * *"),
        lambda s: s.cron("0 * * * *", None, timeout=1),
    ],
)
def test_without_a_callback_a_decorator_is_returned_and_nothing_registered(s, register):
    assert type(register(s)) is brisklet.JobDecorator
    assert s.list_jobs() == []


def test_decorator_returns_the_function_itself(s):
    def ticker():
        return 42

    original = ticker
    decorated = s.every("5s")(ticker)
    assert decorated is original
    assert decorated() == 42
    job = only_job(s)
    assert job["name"] == "ticker"
    assert job["schedule"] == "every 5s"


def test_decorator_syntax(s):
    @s.cron(" 0 9 * * 1-5 ", max_retries=2)
    def report():
        pass

    assert callable(report) and report.__name__ == "report"
    job = only_job(s)
    assert (job["name"], job["schedule"], job["max_retries"]) == (
        "report",
        "cron 0 9 * * 1-5",
        2,
    )


def test_each_application_registers_one_more_job(s):
    def first():
        pass

    def second():
        pass

    dec = s.every("10m", max_instances=3, retry_backoff=0, timeout=7.5)
    dec(first)
    dec(first)
    dec(second)
    jobs = s.list_jobs()
    assert len({j["id"] for j in jobs}) == 3
    assert sorted(j["name"] for j in jobs) == ["first", "first", "second"]
    for job in jobs:  # each job carries the decorator's schedule and options
        assert (job["schedule"], job["max_instances"], job["retry_backoff"], job["timeout"]) == (
            "every 600s",
            3,
            0.0,
            7.5,
        )


def test_decorator_applied_to_none_registers_a_job_named_job(s):
    assert s.every("5s")(None) is None
    assert only_job(s)["name"] == "job"


def test_decorator_survives_a_failed_application(s):
    dec = s.every("5s")
    with pytest.raises(TypeError):
        dec()
    assert s.list_jobs() == []
    assert dec(tick) is tick
    assert len(s.list_jobs()) == 1


def test_decorator_keeps_working_after_its_scheduler_is_gone():
    s = brisklet.Scheduler()
    dec = s.every("5s")
    del s
    gc.collect()

    def job():
        pass

    ref = weakref.ref(job)
    assert dec(job) is job
    del job
    # The job's table, kept alive by the decorator alone, holds the callable
    # until the decorator goes too.
    assert ref() is not None
    del dec
    assert ref() is None


def test_decorator_and_scheduler_share_one_table(s):
    dec = s.cron("* * * * *")
    dec(tick)
    s.every("1s", tick)
    assert sorted(j["schedule"] for j in s.list_jobs()) == ["cron * * * * *", "every 1s"]


class Method:
    def run(self):
        pass


class CallableThing:
    def __call__(self):
        pass


class NamedByNumber:
    __name__ = 5

    def __call__(self):
        pass


class BrokenName:
    @property
    def __name__(self):
        raise RuntimeError("no name")

    def __call__(self):
        pass


class StrName(str):
    pass


class FancyNamed:
    __name__ = StrName("fancy")


def surrogate_named():
    pass


surrogate_named.__name__ = "a\udc80b"


@pytest.mark.parametrize(
    "callback, name",
    [
        (tick, "tick"),
        (lambda: None, "<lambda>"),
        (Method().run, "run"),
        (CallableThing, "CallableThing"),
        (functools.partial(print, "x"), "job"),
        (CallableThing(), "job"),
        (len, "len"),
        (42, "job"),
        (NamedByNumber(), "job"),
        (BrokenName(), "job"),
        (FancyNamed(), "fancy"),
        (surrogate_named, "a\ufffd\ufffd\ufffdb"),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, str) else ascii(v),
)
def test_job_name_from_the_callable(s, callback, name):
    s.every("5s", callback)
    s.every("5s")(callback)
    assert [j["name"] for j in s.list_jobs()] == [name, name]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 1.25


@pytest.mark.parametrize(
    "options, key, shown",
    [
        ({}, "max_retries", 0),
        ({"max_retries": 0}, "max_retries", 0),
        ({"max_retries": 4294967295}, "max_retries", 4294967295),
        ({"max_retries": True}, "max_retries", 1),
        ({"max_retries": Index(7)}, "max_retries", 7),
        ({}, "retry_backoff", 0.5),
        ({"retry_backoff": 0}, "retry_backoff", 0.0),
        ({"retry_backoff": -0.0}, "retry_backoff", 0.0),
        ({"retry_backoff": 2}, "retry_backoff", 2.0),
        ({"retry_backoff": Floaty()}, "retry_backoff", 1.25),
        ({"retry_backoff": Index(3)}, "retry_backoff", 3.0),
        ({}, "timeout", None),
        ({"timeout": None}, "timeout", None),
        ({"timeout": 2.5}, "timeout", 2.5),
        ({"timeout": 1}, "timeout", 1.0),
        ({"timeout": 1e-12}, "timeout", 0.0),
        ({}, "max_instances", 1),
        ({"max_instances": 4294967295}, "max_instances", 4294967295),
        ({"max_instances": True}, "max_instances", 1),
    ],
)
def test_accepted_option_values(s, options, key, shown):
    s.every("5s", tick, **options)
    value = only_job(s)[key]
    assert value == shown and type(value) is type(shown)


def as_shown(seconds, nanos):
    return float(seconds) + nanos / 1e9


@pytest.mark.parametrize(
    "given, seconds, nanos",
    [
        (1 / 1024, 0, 976562),  # 976562.5 ns: tie to even, down
        (3 / 1024, 0, 2929688),  # 2929687.5 ns: tie to even, up
        (2**-30, 0, 1),  # 0.93 ns
        (2**-31, 0, 0),  # 0.47 ns
        (2**-31 * 3, 0, 1),  # 1.40 ns
        (0.1, 0, 100000000),
        (1.5, 1, 500000000),
        (1 - 2**-53, 1, 0),  # rounds up into the next second
        (2.0**63, 2**63, 0),
        (2.0**64 - 2048, 2**64 - 2048, 0),  # largest double below 2^64
    ],
)
@pytest.mark.parametrize("option", ["retry_backoff", "timeout"])
def test_seconds_round_to_the_nearest_nanosecond(s, option, given, seconds, nanos):
    exact = Fraction(given) * 10**9
    assert divmod(round(exact), 10**9) == (seconds, nanos)  # the table is right
    s.every("5s", tick, **{option: given})
    assert only_job(s)[option] == as_shown(seconds, nanos)


@pytest.mark.parametrize("given", [2.0**64, 1e30, 1.7976931348623157e308])
@pytest.mark.parametrize("option", ["retry_backoff", "timeout"])
def test_seconds_of_two_to_the_64_or_more_saturate(s, option, given):
    s.every("5s", tick, **{option: given})
    assert only_job(s)[option] == as_shown(2**64 - 1, 999999999)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"retry_backoff": -0.1}, BACKOFF_ERROR),
        ({"retry_backoff": -1}, BACKOFF_ERROR),
        ({"retry_backoff": float("nan")}, BACKOFF_ERROR),
        ({"retry_backoff": float("inf")}, BACKOFF_ERROR),
        ({"retry_backoff": float("-inf")}, BACKOFF_ERROR),
        ({"timeout": 0}, TIMEOUT_ERROR),
        ({"timeout": -0.0}, TIMEOUT_ERROR),
        ({"timeout": -1}, TIMEOUT_ERROR),
        ({"timeout": float("inf")}, TIMEOUT_ERROR),
        ({"timeout": float("nan")}, TIMEOUT_ERROR),
        ({"max_instances": 0}, INSTANCES_ERROR),
        ({"max_instances": False}, INSTANCES_ERROR),
        # Validated in the order retry_backoff, timeout, max_instances.
        ({"retry_backoff": -1, "timeout": 0, "max_instances": 0}, BACKOFF_ERROR),
        ({"timeout": 0, "max_instances": 0}, TIMEOUT_ERROR),
    ],
)
@pytest.mark.parametrize("form", ["direct", "decorator"])
def test_invalid_options(s, options, message, form):
    args = ("5s", tick) if form == "direct" else ("5s",)
    with pytest.raises(ValueError) as info:
        s.every(*args, **options)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)
    assert_no_note(info.value)
    assert s.list_jobs() == []


INVALID_5S = "invalid interval '5 s': expected formats like '10s', '5m' or '1h'"


def processing(parameter):
    return f"while processing '{parameter}'"


@pytest.mark.parametrize(
    "call, error, message, note",
    [
        # The schedule is parsed before the options are validated...
        (lambda s: s.every("bad", tick, retry_backoff=-1), ValueError,
         "invalid interval 'bad': expected formats like '10s', '5m' or '1h'",
         "must start with a whole number"),
        (lambda s: s.every("0s", tick, max_instances=0), ValueError,
         "invalid interval '0s': expected formats like '10s', '5m' or '1h'",
         "the number must be at least 1"),
        (lambda s: s.every("5 s"), ValueError, INVALID_5S, "white space inside the interval"),
        (lambda s: s.cron("bad", timeout=0), ValueError,
         "invalid cron expression 'bad': expected 5 fields like '0 * * * *' "
         "(minute hour day-of-month month day-of-week)", "expected 5 fields, got 1"),
        # ...but after every conversion, which go in parameter order.
        (lambda s: s.every("bad", tick, max_retries="x"), TypeError, None,
         processing("max_retries")),
        (lambda s: s.every(5, tick, max_retries="x"), TypeError,
         "'int' object is not an instance of 'str'", processing("interval")),
        (lambda s: s.every("5s", tick, max_retries=-1, retry_backoff="x"), OverflowError,
         "out of range integral type conversion attempted", processing("max_retries")),
        (lambda s: s.every("5s", tick, retry_backoff="x", timeout="y"), TypeError, None,
         processing("retry_backoff")),
        (lambda s: s.every("5s", tick, timeout="y", max_instances="z"), TypeError, None,
         processing("timeout")),
        (lambda s: s.every("5s", tick, retry_backoff=-1, max_instances="z"), TypeError, None,
         processing("max_instances")),
    ],
)
def test_order_of_checks(s, call, error, message, note):
    with pytest.raises(error) as info:
        call(s)
    assert type(info.value) is error
    if message is not None:
        assert info.value.args == (message,)
    assert_notes(info.value, [note])
    assert s.list_jobs() == []


def interval_error(quoted):
    return f"invalid interval '{quoted}': expected formats like '10s', '5m' or '1h'"


def cron_error(quoted):
    return (f"invalid cron expression '{quoted}': expected 5 fields like '0 * * * *' "
            "(minute hour day-of-month month day-of-week)")


LONG_INTERVAL = "1" * 4096 + "s"
LONG_CRON = "0" * 4093 + " * * * *"

# (grammar, text, the message as users match it, the note saying why)
PARSE_ERRORS = [
    ("every", "10x", interval_error("10x"), "unknown unit 'x': the units are s, m and h"),
    ("every", "100ms", interval_error("100ms"),
     "unknown unit 'ms': the units are s, m and h"),
    ("every", "10", interval_error("10"), "missing unit: s, m or h"),
    ("every", "s", interval_error("s"), "missing number"),
    ("every", "-5s", interval_error("-5s"), "a period cannot be negative"),
    ("every", "0s", interval_error("0s"), "the number must be at least 1"),
    ("every", "1.5m", interval_error("1.5m"), "whole numbers only"),
    ("every", "5 s", interval_error("5 s"), "white space inside the interval"),
    ("every", "18446744073709551615h", interval_error("18446744073709551615h"),
     "too large: at most 18446744073709551615 seconds"),
    ("every", "", interval_error(""), "the text is empty"),
    ("every", LONG_INTERVAL, interval_error(LONG_INTERVAL[:60] + "...[4097 bytes]"),
     "longer than the limit of 4096 bytes"),
    ("cron", "61 * * * *", cron_error("61 * * * *"),
     "minute field '61': allowed values are 0-59"),
    ("cron", "* 24 * * *", cron_error("* 24 * * *"), "hour field '24': allowed values are 0-23"),
    ("cron", "* * 0 * *", cron_error("* * 0 * *"),
     "day-of-month field '0': allowed values are 1-31"),
    ("cron", "* * * 13 *", cron_error("* * * 13 *"), "month field '13': allowed values are 1-12"),
    ("cron", "* * * * 8", cron_error("* * * * 8"),
     "day-of-week field '8': allowed values are 0-7"),
    ("cron", "0 0 1,32 * *", cron_error("0 0 1,32 * *"),
     "day-of-month field '1,32': allowed values are 1-31"),
    ("cron", "4294967296 * * * *", cron_error("4294967296 * * * *"),
     "minute field '4294967296': allowed values are 0-59"),
    ("cron", "* * * JAN *", cron_error("* * * JAN *"),
     "month field 'JAN': names are not accepted, only numbers 1-12"),
    ("cron", "0 9 * * MON-FRI", cron_error("0 9 * * MON-FRI"),
     "day-of-week field 'MON-FRI': names are not accepted, only numbers 0-7"),
    ("cron", "*/0 * * * *", cron_error("*/0 * * * *"),
     "minute field '*/0': a step must be at least 1"),
    ("cron", "*/4294967296 * * * *", cron_error("*/4294967296 * * * *"),
     "minute field '*/4294967296': a step must be at most 4294967295"),
    ("cron", "0 22-2 * * *", cron_error("0 22-2 * * *"),
     "hour field '22-2': range 22-2 runs backwards"),
    ("cron", "1,,2 * * * *", cron_error("1,,2 * * * *"), "minute field '1,,2': empty list item"),
    ("cron", "a * * * *", cron_error("a * * * *"), "minute field 'a': 'a' is not a number"),
    ("cron", "0 0 L * *", cron_error("0 0 L * *"),
     "day-of-month field 'L': 'L' is not a number"),
    ("cron", "5- * * * *", cron_error("5- * * * *"),
     "minute field '5-': missing number after '-'"),
    ("cron", "0 9 * * 1-5\u200b", cron_error("0 9 * * 1-5\u200b"),
     "day-of-week field '1-5\u200b': '5\u200b' is not a number"),
    ("cron", "* * * *", cron_error("* * * *"), "expected 5 fields, got 4"),
    ("cron", "0 0 9 * * *", cron_error("0 0 9 * * *"), "expected 5 fields, got 6"),
    ("cron", "", cron_error(""), "expected 5 fields, got 0"),
    ("cron", LONG_CRON, cron_error(LONG_CRON[:60] + "...[4101 bytes]"),
     "longer than the limit of 4096 bytes"),
]

# Every way a schedule text reaches the parser.
PARSE_FORMS = {
    "direct": lambda s, grammar, text: getattr(s, grammar)(text, tick),
    "decorator": lambda s, grammar, text: getattr(s, grammar)(text),
    "reschedule": lambda s, grammar, text: s.reschedule_job(
        s.every("1h", tick), **{grammar: text}),
}


@pytest.mark.parametrize("form", PARSE_FORMS)
@pytest.mark.parametrize(
    "grammar, text, message, note", PARSE_ERRORS,
    ids=[f"{g}-{t[:20]!r}" for g, t, _, _ in PARSE_ERRORS])
def test_a_parse_error_keeps_its_message_and_notes_the_field_and_why(
        s, form, grammar, text, message, note):
    before = s.list_jobs()
    with pytest.raises(ValueError) as info:
        PARSE_FORMS[form](s, grammar, text)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)
    assert_notes(info.value, [note])
    if form != "reschedule":
        assert s.list_jobs() == before


def test_surrounding_whitespace_of_an_interval_is_trimmed(s):
    s.every(" 5m ", tick)
    assert only_job(s)["schedule"] == "every 300s"


def internal_error_of(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def test_unrepresentable_first_tick_raises_the_internal_error(s):
    def job():
        pass

    ref = weakref.ref(job)
    first = internal_error_of(lambda: s.every("18446744073709551615s", job))
    second = internal_error_of(lambda: s.every("18446744073709551615s")(job))
    del job
    assert s.list_jobs() == []
    assert ref() is None  # the failed registrations let go of the callable

    kind = type(first)
    assert type(second) is kind
    assert kind.__name__ == "InternalError"
    assert kind.__module__ == "brisklet"
    assert kind.__bases__ == (BaseException,)
    assert not issubclass(kind, Exception)
    assert len(first.args) == 1 and first.args[0].endswith(OVERFLOW)
    assert not hasattr(brisklet, "InternalError")


def test_registration_from_many_threads(s):
    ids = []
    lock = threading.Lock()

    def register(n):
        mine = [s.every(f"{n + 1}s", tick) for _ in range(100)]
        with lock:
            ids.extend(mine)

    threads = [threading.Thread(target=register, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(ids)) == 400
    assert sorted(j["id"] for j in s.list_jobs()) == sorted(ids)


def test_name_lookup_may_use_the_scheduler():
    # __name__ is Python code: it runs before the registry is locked, so it
    # may itself register, list and remove jobs. A hang here fails the run.
    script = textwrap.dedent(
        """
        import brisklet
        s = brisklet.Scheduler()

        class Sneaky:
            def __call__(self):
                pass

            @property
            def __name__(self):
                inner = s.every("1s", print)
                s.list_jobs()
                s.remove_job(inner)
                return "sneaky"

        s.every("5s", Sneaky())
        s.every("5s")(Sneaky())
        print(sorted(j["name"] for j in s.list_jobs()))
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=30
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['sneaky', 'sneaky']"
