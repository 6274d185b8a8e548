// The Scheduler class: its instance layout and its type object. An instance
// owns std::shared_ptr references to the scheduler's core (the registry, the
// in-flight table and the execution counter) and to the stop control; every
// JobDecorator, loop and worker holds its own, so the last holder frees
// them. The fields are set once by tp_new and never change, except the
// background-thread slot under its own mutex; methods run on any Python
// thread with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "common/mutex.h"
#include "executor/control.h"
#include "executor/in_flight.h"
#include "executor/loop.h"
#include "registry/registry.h"

namespace brisklet {

// What JobDecorators share with the Scheduler that made them.
struct SchedulerCore {
  std::shared_ptr<JobRegistry> registry;
  std::shared_ptr<InFlightTable> in_flight;
  std::shared_ptr<ExecutionCounter> counter;
};

struct SchedulerObject {
  PyObject ob_base;
  // Constructed in place by tp_new after tp_alloc, destroyed by tp_dealloc.
  SchedulerCore core;
  std::shared_ptr<SchedulerControl> control;
  uint64_t max_workers;  // at least 1
  // The loop started by start_background(), until shutdown() takes it;
  // dropping the object detaches its thread. Taken alone, never together
  // with another brisklet mutex (docs/locks.md).
  Mutex background_mutex;
  BackgroundLoop background GUARDED_BY(background_mutex);
};

// The "brisklet.Scheduler" type, created on first call and kept for the
// life of the process (borrowed). nullptr with an exception set on failure.
PyTypeObject* scheduler_type();

}  // namespace brisklet
