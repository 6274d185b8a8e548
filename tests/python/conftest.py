import pytest

import brisklet


@pytest.fixture
def s():
    return brisklet.Scheduler()
