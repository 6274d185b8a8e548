// Registering one job from Python, shared by every()/cron() and
// JobDecorator.__call__: the job's name from the callable, the Job record,
// and the registry's insert. Interpreter lock held; the name lookup (Python
// code) runs before the registry mutex is taken.
#pragma once

#include <Python.h>

#include <string>

#include "python/py_ref.h"
#include "python/scheduler.h"
#include "registry/job.h"

namespace brisklet {

// `callable.__name__` when it is a str, else "job"; never leaves an
// exception pending.
std::string job_name(PyObject* callable);

// Inserts a new job and returns its id as a str; null with an exception set
// (the internal error for an unrepresentable first tick) on failure, in which
// case the registry is unchanged.
PyRef register_job(const SchedulerCore& core, const Schedule& schedule,
                   const JobOptions& options, PyObject* callable);

}  // namespace brisklet
