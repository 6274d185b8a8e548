import pytest

import brisklet


@pytest.fixture
def s():
    return brisklet.Scheduler()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # Some jobs raise exceptions whose text holds a lone surrogate on purpose,
    # and the failure log record captured with the test keeps it. pytest-xdist
    # sends reports between processes as UTF-8, which refuses it: the run
    # would end in an internal error instead of a result.
    outcome = yield
    report = outcome.get_result()
    report.sections = [
        (title, text.encode("utf-8", "backslashreplace").decode("utf-8"))
        for title, text in report.sections
    ]
