// The JobDecorator class: what every()/cron() return without a callback. An
// instance holds a copy of the parsed schedule, the validated options, its
// own shared references to the scheduler's core and a strong reference to
// the scheduler's job table (not to the Scheduler object), so it keeps
// registering after the Scheduler is gone. Fields are set at creation and
// never change; calls run on any Python thread with the interpreter lock
// held.
#pragma once

#include <Python.h>

#include "python/py_ref.h"
#include "python/registration.h"
#include "python/scheduler_object.h"
#include "registry/job.h"

namespace brisklet {

struct DecoratorFields {
  Schedule schedule;
  JobOptions options;
  ExecutorShared core;  // the scheduler's
  ClusterNaming naming;
  CallArguments arguments;  // passed on every call of each job it registers
};

// The "brisklet.JobDecorator" type, created on first call and kept for the
// life of the process (borrowed). nullptr with an exception set on failure.
PyTypeObject* decorator_type();

// A new JobDecorator holding `fields` and a new reference to `jobs` (the
// scheduler's job table); null with an exception set on failure.
PyRef new_decorator(DecoratorFields fields, PyObject* jobs);

}  // namespace brisklet
