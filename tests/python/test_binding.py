"""Argument binding: shape errors, conversion notes and error kinds."""

import pytest

import brisklet
from notes import assert_no_note


def shape_cases():
    S = brisklet.Scheduler
    return [
        (lambda: S(1, 2), "Scheduler.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: S(1, 2, workers=3), "Scheduler.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: S(1, max_workers=2), "Scheduler.__new__() got multiple values for argument 'max_workers'"),
        (lambda: S(workers=2), "Scheduler.__new__() got an unexpected keyword argument 'workers'"),
        (lambda: S(b=1, a=2), "Scheduler.__new__() got an unexpected keyword argument 'b'"),
        (lambda: S(**{"max_workers\udc80": 1}), "Scheduler.__new__() got an unexpected keyword argument 'max_workers\udc80'"),
    ]


@pytest.mark.parametrize("call, message", shape_cases())
def test_shape_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert info.value.args == (message,)
    assert_no_note(info.value)
