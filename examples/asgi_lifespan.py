"""brisklet in an ASGI application's lifespan, shown without a web framework.

FastAPI and Starlette run an application's start-up and shut-down code in a
*lifespan*: an async context manager that the server enters, on its event
loop, before it takes requests, and leaves when it stops. That is where a
scheduler belongs: `lifespan` below is written exactly as it would be for
FastAPI; only the server around it is a stand-in, so that this file runs with
nothing but brisklet installed:

    python examples/asgi_lifespan.py

With FastAPI installed, the same lifespan plugs in unchanged:

    from fastapi import FastAPI

    app = FastAPI(lifespan=lifespan)

    @app.get("/rates")
    async def rates():
        return app.state.rates

and `uvicorn module:app` enters it on start-up and leaves it on shut-down
(Starlette: `Starlette(routes=..., lifespan=lifespan)`).
"""

import asyncio
import threading
import time
import types
from contextlib import asynccontextmanager

import brisklet


def now():
    return time.strftime("%H:%M:%S")


def thread_of(app):
    if threading.current_thread() is app.state.loop_thread:
        return "the server's loop thread"
    return "a brisklet worker thread"


@asynccontextmanager
async def lifespan(app):
    scheduler = brisklet.Scheduler(max_workers=2)
    app.state.rates = {"refreshed": None, "EUR": 1.0}
    app.state.loop_thread = threading.current_thread()
    # A lock of the server's loop, shared by request handlers and the job:
    # only a job running on that same loop can use it.
    app.state.rates_lock = asyncio.Lock()

    # Registered while the server's loop runs, so it runs on that loop, next
    # to the request handlers, and may use the app's async clients and locks.
    @scheduler.every("1s", timeout=0.5)
    async def refresh_rates():
        async with app.state.rates_lock:
            await asyncio.sleep(0.05)  # stands in for `await http_client.get(...)`
            app.state.rates = {"refreshed": now(), "EUR": round(1 + time.time() % 1, 3)}
        print(f"  {now()} refresh_rates ran on {thread_of(app)}")

    # A plain function runs on one of the scheduler's worker threads.
    @scheduler.every("2s")
    def write_heartbeat():
        print(f"  {now()} write_heartbeat ran on {thread_of(app)}")

    scheduler.start_background()  # returns at once
    app.state.scheduler = scheduler
    try:
        yield
    finally:
        # shutdown() waits for the jobs in progress, some of which may need
        # this very loop to finish: wait for it on another thread, so that the
        # loop keeps turning meanwhile.
        await asyncio.to_thread(scheduler.shutdown)


async def serve(app, seconds):
    """What a server does: enter the lifespan, handle requests, leave it."""
    async with lifespan(app):
        print(f"{now()} serving for {seconds} s")
        for _ in range(int(seconds)):
            await asyncio.sleep(1)
            async with app.state.rates_lock:  # a request handler reading the rates
                rates = dict(app.state.rates)
            print(f"  {now()} GET /rates -> {rates}")
        print(f"{now()} shutting down")
    print(f"{now()} stopped\n")

    columns = ("name", "run_count", "error_count", "last_error")
    for job in app.state.scheduler.list_jobs():
        print("  ".join(f"{c}={job[c]!r}" for c in columns))


if __name__ == "__main__":
    asyncio.run(serve(types.SimpleNamespace(state=types.SimpleNamespace()), seconds=4))
