// Registering one job from Python, shared by every()/cron() and
// JobDecorator.__call__: the job's name from the callable, the event loop
// running at registration (awaitables the job returns run there), the Job
// record, and the registry's insert. Interpreter lock held; the Python code
// (name lookup, loop lookup) runs before the registry mutex is taken.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "python/py_ref.h"
#include "python/scheduler.h"
#include "registry/job.h"

namespace brisklet {

// `callable.__name__` when it is a str, else "job". An exception from the
// lookup is dropped when it is an Exception (an object without a name); any
// other (KeyboardInterrupt, SystemExit, ...) is left pending and the result
// is nothing, so that it propagates like any exception from user code.
std::optional<std::string> job_name(PyObject* callable);

// The asyncio event loop running on the calling thread, or None. Does not
// import asyncio (no loop can run before it is imported); never leaves an
// exception pending.
PyRef running_event_loop();

// Inserts a new job and returns its id as a str; null with an exception set
// (the internal error for an unrepresentable first tick, or an exception
// from the name lookup) on failure, in which case the registry is unchanged.
PyRef register_job(const SchedulerCore& core, const Schedule& schedule,
                   const JobOptions& options, PyObject* callable);

}  // namespace brisklet
