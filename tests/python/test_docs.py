"""The tables in docs/ that the product can contradict.

docs/schedules.md lists interval and cron texts as accepted or refused (and,
for intervals, the period they mean); docs/jobs.md lists the keys of a
list_jobs() entry in order. When the grammar or the snapshot changes, these
tests fail until the page is brought up to date.
"""

import ast
import re
from pathlib import Path

import pytest

import brisklet

DOCS = Path(__file__).resolve().parents[2] / "docs"
# The pages come with a checkout; a copy of the tests alone (the interpreters
# run in a chroot) has none to compare.
if not DOCS.is_dir():
    pytest.skip(f"no docs/ beside the tests ({DOCS})", allow_module_level=True)


def table_rows(page, header):
    """Cells of each row of the table whose header row starts with `header`."""
    lines = (DOCS / page).read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(header))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip().strip("|").split(" | ")])
    assert rows, f"no rows under {header!r} in {page}"
    return rows


def grammar_rows(header):
    rows = []
    for text, accepted, meaning in table_rows("schedules.md", header):
        assert accepted in ("yes", "no"), accepted
        literal = re.fullmatch(r"`(.*)`", text).group(1)
        rows.append(pytest.param(ast.literal_eval(literal), accepted == "yes", meaning,
                                 id=literal))
    return rows


def tick():
    pass


@pytest.mark.parametrize("text, accepted, meaning",
                         grammar_rows("| Text | Accepted | Meaning |"))
def test_interval_table(s, text, accepted, meaning):
    if not accepted:
        with pytest.raises(ValueError):
            s.every(text, tick)
        return
    s.every(text, tick)
    (job,) = s.list_jobs()
    period = re.match(r"every (\d+) seconds?\b", meaning).group(1)
    assert job["schedule"] == f"every {period}s"


@pytest.mark.parametrize("text, accepted, meaning",
                         grammar_rows("| Expression | Accepted | Meaning |"))
def test_cron_table(s, text, accepted, meaning):
    if not accepted:
        with pytest.raises(ValueError):
            s.cron(text, tick)
        return
    s.cron(text, tick)
    (job,) = s.list_jobs()
    assert job["schedule"] == "cron " + text.strip()


def test_job_keys_table(s):
    s.every("5s", tick)
    (job,) = s.list_jobs()
    documented = [re.fullmatch(r"`(\w+)`", row[0]).group(1)
                  for row in table_rows("jobs.md", "| Key | Type | Meaning |")]
    assert documented == list(job)


def test_event_keys_table(s):
    import threading

    heard = []
    done = threading.Event()
    s.add_listener(lambda event: (heard.append(event), done.set()))
    s.run_job(s.every("1h", tick))
    s.start_background()
    try:
        assert done.wait(5)
    finally:
        s.shutdown()
    documented = [re.fullmatch(r"`(\w+)`", row[0]).group(1)
                  for row in table_rows("managing.md", "| Key | Type | Value |")]
    assert documented == list(heard[0])
    kinds = re.findall(r'`"(\w+)"`', table_rows("managing.md", "| Key | Type | Value |")[0][2])
    assert kinds == ["executed", "failed", "timed_out", "coalesced", "claimed_elsewhere",
                     "unclaimed"]
