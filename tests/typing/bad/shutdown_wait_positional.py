"""shutdown()'s options are keyword-only."""

import brisklet

scheduler = brisklet.Scheduler()
scheduler.shutdown(False)  # expect-error
