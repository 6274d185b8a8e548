"""The module object, the two classes and the Scheduler constructor."""

import gc
import importlib
import operator
import weakref

import pytest

import brisklet
from notes import assert_no_note, assert_note

DECORATOR_DOC = "Returned by `every()`/`cron()` when called without a `callback`, i.e.\nwhen used as a decorator (`@scheduler.every(\"5s\")` or\n`@scheduler.cron(\"0 * * * *\")`). Python applies a decorator by calling it\nwith the decorated function, which is exactly what `__call__` here does:\nregister the job, then hand the original function back unchanged so it\nkeeps working as a normal, directly-callable function."  # noqa: E501


def test_module_exports_exactly_the_two_classes():
    assert brisklet.__doc__ == ""
    assert type(brisklet.__all__) is list
    assert brisklet.__all__ == ["JobDecorator", "Scheduler"]
    public = [n for n in vars(brisklet) if not n.startswith("_")]
    assert public == ["JobDecorator", "Scheduler"]


def test_reload_reuses_the_types_and_keeps_all():
    scheduler_type, decorator_type = brisklet.Scheduler, brisklet.JobDecorator
    survivor = brisklet.Scheduler()
    importlib.reload(brisklet)
    assert brisklet.Scheduler is scheduler_type
    assert brisklet.JobDecorator is decorator_type
    assert brisklet.__all__ == ["JobDecorator", "Scheduler"]
    assert isinstance(survivor, brisklet.Scheduler)


@pytest.mark.parametrize("cls", [brisklet.Scheduler, brisklet.JobDecorator])
def test_class_naming(cls):
    name = cls.__name__
    assert name in ("Scheduler", "JobDecorator")
    assert cls.__module__ == "brisklet"
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'brisklet.{name}'>"


@pytest.mark.parametrize("cls", [brisklet.Scheduler, brisklet.JobDecorator])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):

        class Sub(cls):
            pass


def test_scheduler_instances_are_plain_native_objects():
    obj = brisklet.Scheduler()
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert not gc.is_tracked(obj)


def test_job_decorator_cannot_be_created_from_python():
    with pytest.raises(TypeError):
        brisklet.JobDecorator()


def test_scheduler_has_no_init_of_its_own():
    assert brisklet.Scheduler.__init__ is object.__init__


def test_class_docstrings():
    assert brisklet.Scheduler.__text_signature__ == "(max_workers=...)"
    assert brisklet.Scheduler.__doc__ == ""
    assert brisklet.JobDecorator.__doc__ == DECORATOR_DOC
    assert brisklet.JobDecorator.__text_signature__ is None


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntSub(int):
    pass


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1,), {}),
        ((), {"max_workers": 1}),
        ((True,), {}),
        ((IntSub(3),), {}),
        ((Index(2),), {}),
        ((2**64 - 1,), {}),
    ],
)
def test_constructor_accepts(args, kwargs):
    assert isinstance(brisklet.Scheduler(*args, **kwargs), brisklet.Scheduler)


MAX_WORKERS_ZERO = (
    "max_workers must be at least 1; a scheduler with no workers never runs anything"
)


@pytest.mark.parametrize(
    "value, error",
    [
        (-1, OverflowError),
        (2**64, OverflowError),
        (Index(-5), OverflowError),
        (2.0, TypeError),
        ("4", TypeError),
        (None, TypeError),
    ],
)
def test_constructor_conversion_errors_keep_the_interpreters_exception(value, error):
    with pytest.raises(error) as info:
        brisklet.Scheduler(value)
    assert type(info.value) is error
    assert_note(info.value, "max_workers")
    if error is TypeError:  # the message operator.index gives for it
        with pytest.raises(TypeError) as plain:
            operator.index(value)
        assert info.value.args == plain.value.args


@pytest.mark.parametrize("value", [0, False, Index(0)])
def test_constructor_rejects_zero_workers_without_a_note(value):
    with pytest.raises(ValueError) as info:
        brisklet.Scheduler(max_workers=value)
    assert info.value.args == (MAX_WORKERS_ZERO,)
    assert_no_note(info.value)
