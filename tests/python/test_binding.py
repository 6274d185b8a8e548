"""Argument binding: shape errors, conversion notes and error kinds."""

import pytest

import brisklet
from notes import HAS_NOTES, assert_no_note, assert_note, assert_notes


def tick():
    pass


class Outer:
    class Inner:
        pass


def shape_cases():
    s = brisklet.Scheduler()
    dec = s.every("5s")
    S = brisklet.Scheduler
    return [
        # Missing the one required argument.
        (lambda: s.every(), "Scheduler.every() missing 1 required positional argument: 'interval'"),
        (lambda: s.cron(), "Scheduler.cron() missing 1 required positional argument: 'expression'"),
        (lambda: s.remove_job(), "Scheduler.remove_job() missing 1 required positional argument: 'job_id'"),
        (lambda: s.every(callback=tick), "Scheduler.every() missing 1 required positional argument: 'interval'"),
        (lambda: dec(), "JobDecorator.__call__() missing 1 required positional argument: 'callback'"),
        # Too many positional arguments; "arguments" stays plural.
        (lambda: s.every("5s", tick, 0, 0.5, None, 1, 2), "Scheduler.every() takes from 1 to 6 positional arguments but 7 were given"),
        (lambda: s.cron("* * * * *", tick, 0, 0.5, None, 1, 2, 3), "Scheduler.cron() takes from 1 to 6 positional arguments but 8 were given"),
        (lambda: s.remove_job("a", "b"), "Scheduler.remove_job() takes 1 positional arguments but 2 were given"),
        (lambda: S(1, 2), "Scheduler.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: dec(tick, tick), "JobDecorator.__call__() takes 1 positional arguments but 2 were given"),
        # Surplus positionals are reported before any keyword is looked at.
        (lambda: s.every("5s", tick, 0, 0.5, None, 1, 2, foo=1), "Scheduler.every() takes from 1 to 6 positional arguments but 7 were given"),
        (lambda: S(1, 2, workers=3), "Scheduler.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        # A keyword for a slot already filled.
        (lambda: s.every("5s", interval="5s"), "Scheduler.every() got multiple values for argument 'interval'"),
        (lambda: s.every("5s", tick, callback=tick), "Scheduler.every() got multiple values for argument 'callback'"),
        (lambda: s.remove_job("a", job_id="a"), "Scheduler.remove_job() got multiple values for argument 'job_id'"),
        (lambda: S(1, max_workers=2), "Scheduler.__new__() got multiple values for argument 'max_workers'"),
        (lambda: dec(tick, callback=tick), "JobDecorator.__call__() got multiple values for argument 'callback'"),
        # Unknown keywords, examined before missing arguments.
        (lambda: s.every("5s", tick, foo=1), "Scheduler.every() got an unexpected keyword argument 'foo'"),
        (lambda: s.every(foo=1), "Scheduler.every() got an unexpected keyword argument 'foo'"),
        (lambda: s.remove_job(id="x"), "Scheduler.remove_job() got an unexpected keyword argument 'id'"),
        (lambda: S(workers=2), "Scheduler.__new__() got an unexpected keyword argument 'workers'"),
        (lambda: dec(fn=tick), "JobDecorator.__call__() got an unexpected keyword argument 'fn'"),
        # Keywords are taken in the order they were passed.
        (lambda: s.every("5s", bar=1, foo=2), "Scheduler.every() got an unexpected keyword argument 'bar'"),
        (lambda: s.every("5s", interval="1s", foo=1), "Scheduler.every() got multiple values for argument 'interval'"),
        (lambda: s.every("5s", foo=1, interval="1s"), "Scheduler.every() got an unexpected keyword argument 'foo'"),
        (lambda: S(b=1, a=2), "Scheduler.__new__() got an unexpected keyword argument 'b'"),
        (lambda: dec(**{"z": 1, "callback": tick}), "JobDecorator.__call__() got an unexpected keyword argument 'z'"),
        # Keyword names compare exactly.
        (lambda: s.every(Interval="5s"), "Scheduler.every() got an unexpected keyword argument 'Interval'"),
        (lambda: s.every(**{"interval\udc80": "5s"}), "Scheduler.every() got an unexpected keyword argument 'interval\udc80'"),
    ]


@pytest.mark.parametrize("call, message", shape_cases())
def test_shape_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert info.value.args == (message,)
    assert_no_note(info.value)


def test_shape_errors_register_nothing(s):
    for call in (
        lambda: s.every("5s", tick, 0, 0.5, None, 1, 2),
        lambda: s.every("5s", tick, foo=1),
        lambda: s.cron("* * * * *", tick, expression="* * * * *"),
    ):
        with pytest.raises(TypeError):
            call()
    assert s.list_jobs() == []


def test_every_keyword_form_binds(s):
    job_id = s.every(interval="5s", callback=tick, max_instances=2, max_retries=3,
                     retry_backoff=1, timeout=4)
    (job,) = s.list_jobs()
    assert job["id"] == job_id
    assert (job["max_instances"], job["max_retries"], job["retry_backoff"], job["timeout"]) == (2, 3, 1.0, 4.0)
    dec = s.cron(expression="0 * * * *", max_retries=1)
    assert dec(callback=tick) is tick
    assert s.remove_job(job_id=job_id) is None
    assert isinstance(brisklet.Scheduler(max_workers=2), brisklet.Scheduler)


class Str(str):
    pass


def conversion_cases():
    s = brisklet.Scheduler()
    return [
        # Text parameters.
        (lambda: s.every(b"5s", tick), TypeError, "'bytes' object is not an instance of 'str'", "interval"),
        (lambda: s.every(5, tick), TypeError, "'int' object is not an instance of 'str'", "interval"),
        (lambda: s.every(None, tick), TypeError, "'None' is not an instance of 'str'", "interval"),
        (lambda: s.every(Outer.Inner(), tick), TypeError, "'Outer.Inner' object is not an instance of 'str'", "interval"),
        (lambda: s.cron(["* * * * *"], tick), TypeError, "'list' object is not an instance of 'str'", "expression"),
        (lambda: s.remove_job(None), TypeError, "'None' is not an instance of 'str'", "job_id"),
        (lambda: s.remove_job(123), TypeError, "'int' object is not an instance of 'str'", "job_id"),
        (lambda: s.every("5\udc80s", tick), UnicodeEncodeError, None, "interval"),
        (lambda: s.remove_job("\ud800"), UnicodeEncodeError, None, "job_id"),
        # Integer options: the interpreter's own errors, then the u32 range.
        (lambda: s.every("5s", tick, max_retries="3"), TypeError, None, "max_retries"),
        (lambda: s.every("5s", tick, max_retries=1.0), TypeError, None, "max_retries"),
        (lambda: s.every("5s", tick, max_retries=None), TypeError, None, "max_retries"),
        (lambda: s.every("5s", tick, max_retries=-1), OverflowError, "out of range integral type conversion attempted", "max_retries"),
        (lambda: s.every("5s", tick, max_retries=2**32), OverflowError, "out of range integral type conversion attempted", "max_retries"),
        (lambda: s.every("5s", tick, max_retries=2**64), OverflowError, None, "max_retries"),
        (lambda: s.cron("* * * * *", tick, max_instances=-1), OverflowError, "out of range integral type conversion attempted", "max_instances"),
        (lambda: s.cron("* * * * *", tick, max_instances="1"), TypeError, None, "max_instances"),
        # Float options.
        (lambda: s.every("5s", tick, retry_backoff="0.5"), TypeError, None, "retry_backoff"),
        (lambda: s.every("5s", tick, retry_backoff=10**400), OverflowError, None, "retry_backoff"),
        (lambda: s.every("5s", tick, timeout="1"), TypeError, None, "timeout"),
        (lambda: s.every("5s", tick, timeout=[]), TypeError, None, "timeout"),
    ]


@pytest.mark.parametrize("call, error, message, parameter", conversion_cases())
def test_conversion_errors_keep_their_exception_and_gain_a_note(call, error, message, parameter):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    if message is not None:
        assert info.value.args == (message,)
    assert_note(info.value, parameter)


def test_failed_add_note_is_discarded(s):
    class NoNotes(TypeError):
        def add_note(self, note):
            raise RuntimeError("no notes here")

    class Stubborn:
        def __index__(self):
            raise NoNotes("stubborn")

    with pytest.raises(NoNotes) as info:
        s.every("5s", tick, max_retries=Stubborn())
    assert info.value.args == ("stubborn",)
    assert not hasattr(info.value, "__notes__")
    assert info.value.__context__ is None


def test_conversion_keeps_earlier_notes(s):
    class Noted:
        def __index__(self):
            e = ValueError("from __index__")
            if hasattr(e, "add_note"):
                e.add_note("first")
            raise e

    with pytest.raises(ValueError) as info:
        s.every("5s", tick, max_instances=Noted())
    assert info.value.args == ("from __index__",)
    if HAS_NOTES:
        assert info.value.__notes__ == ["first", "while processing 'max_instances'"]
    else:
        assert not hasattr(info.value, "__notes__")


def test_str_subclasses_are_text(s):
    job_id = s.every(Str(" 5s "), tick)
    s.cron(Str("0 * * * *"), tick)
    s.remove_job(Str(job_id))
    assert len(s.list_jobs()) == 1


@pytest.mark.parametrize(
    "call, error, message, notes",
    [
        (lambda s: s.every("5 s", tick), ValueError,
         "invalid interval '5 s': expected formats like '10s', '5m' or '1h'",
         ["white space inside the interval"]),
        (lambda s: s.cron("bad", tick), ValueError,
         "invalid cron expression 'bad': expected 5 fields like '0 * * * *' "
         "(minute hour day-of-month month day-of-week)", ["expected 5 fields, got 1"]),
        (lambda s: s.remove_job("nope"), KeyError, "no job registered with id 'nope'", []),
    ],
)
def test_error_kinds_become_their_exception_with_one_argument(s, call, error, message,
                                                              notes):
    with pytest.raises(error) as info:
        call(s)
    assert type(info.value) is error
    assert info.value.args == (message,)
    assert_notes(info.value, notes)
