"""A WSGI application owning a scheduler, as a web service would.

gunicorn's master imports this module once (--preload) and forks its
workers from there, so the scheduler is made in the master and copied into
each worker; conf.py starts it in each worker after the fork. Every call of
the job appends the pid of the process it ran in to the file named by
BRISKLET_RECORD, so the test sees which processes ran it.
"""

import os

import brisklet

RECORD = os.environ["BRISKLET_RECORD"]

scheduler = brisklet.Scheduler(max_workers=1)


@scheduler.every("1s")
def record_pid():
    # One short write with O_APPEND: lines of several workers never mix.
    with open(RECORD, "a") as record:
        record.write(f"{os.getpid()}\n")


def application(environ, start_response):
    body = str(os.getpid()).encode()
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body)))])
    return [body]
