// Cluster admission of a job's executions: before its first attempt, an
// execution of a job with a key claims its tick through the scheduler's
// coordinator (once per execution) and takes one of the job's max_instances
// running leases; the lease is given back when the execution ends (by the
// worker, or by the event loop for a coroutine that was handed over).
//
// Threads and locks: requires the interpreter lock and no brisklet mutex
// held. The claim and lease of the execution a worker is running live in a
// thread-local record of that worker: a worker runs one execution at a time.
#pragma once

#include <Python.h>

#include "python/py_ref.h"

namespace brisklet {

// Takes the lease the calling worker holds for its current execution (null
// when none), which is then no longer the worker's to give back.
PyRef take_admitted_lease() noexcept;

// Gives `lease` back through `coordinator`; a store that cannot be reached
// lets it expire instead. Either may be null. Leaves no exception pending.
void release_cluster_lease(PyObject* coordinator, PyRef lease) noexcept;

}  // namespace brisklet
