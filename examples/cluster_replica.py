"""One replica of an application whose jobs run once per tick across replicas.

Start it several times with the same store, in as many terminals:

    BRISKLET_CLUSTER=postgresql://app@localhost/app python examples/cluster_replica.py
    BRISKLET_CLUSTER=redis://localhost:6379/0 python examples/cluster_replica.py

Each tick prints in one of them only. Stop one with Ctrl-C (it gives its
running leases back) or kill it: the others go on.
"""

import datetime
import functools
import os
import signal
import threading
import time

import brisklet


def now():
    # From time.time(): time.strftime() alone reads a coarser clock, which
    # can still show the previous second just after a tick.
    return datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]


scheduler = brisklet.Scheduler(max_workers=4, cluster=os.environ["BRISKLET_CLUSTER"])


# Key derived as "__main__.heartbeat (every 5s)", the same in every replica.
@scheduler.every("5s")
def heartbeat():
    print(f"{now()} heartbeat in process {os.getpid()}", flush=True)


def sync(region):
    print(f"{now()} sync {region} in process {os.getpid()}", flush=True)
    time.sleep(7)  # longer than its period: max_instances=1 keeps it to one run at a time


# A partial has no name to derive a key from, and two of them would share one.
for region in ("eu", "us"):
    scheduler.every("5s", functools.partial(sync, region), key=f"sync {region}", max_instances=1)

stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())  # what an orchestrator sends
scheduler.start_background()
try:
    while not stop.wait(1):
        pass
except KeyboardInterrupt:
    pass
finally:
    scheduler.shutdown()
    for job in scheduler.list_jobs():
        print(f"{job['key']}: ran {job['run_count']}, elsewhere {job['claimed_elsewhere_count']}, "
              f"coalesced {job['coalesced_count']}")
