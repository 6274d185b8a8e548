"""Checks for the notes brisklet adds: to a failed argument conversion, and
to a schedule text that does not parse (which field, and why).

Exceptions gained `add_note` in 3.11; on 3.10 the exception stays bare.
"""

import sys

HAS_NOTES = sys.version_info >= (3, 11)


def assert_note(exc, parameter):
    if HAS_NOTES:
        assert exc.__notes__ == [f"while processing '{parameter}'"]
    else:
        assert not hasattr(exc, "__notes__")


def assert_notes(exc, notes):
    if HAS_NOTES and notes:
        assert exc.__notes__ == notes
    else:
        assert not hasattr(exc, "__notes__")


def assert_no_note(exc):
    assert not hasattr(exc, "__notes__")
