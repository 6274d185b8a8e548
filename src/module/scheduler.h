// The Scheduler class: its instance layout and its type object. An instance
// owns std::shared_ptr references to the scheduler's core (the registry, the
// in-flight table and the execution counter) and to the stop control; every
// JobDecorator, loop and worker holds its own, so the last holder frees
// them. The fields are set once by tp_new and never change, except the
// background-thread slot, which start_background() and shutdown() fill and
// empty under background_mutex. Methods run on any Python thread with the
// interpreter lock held; background_mutex is taken alone, and the
// interpreter lock is never waited for while it is held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "executor/control.h"
#include "executor/in_flight.h"
#include "executor/threads.h"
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
  uint64_t max_workers;         // at least 1
  std::mutex background_mutex;  // taken alone
  // guarded by background_mutex. Detached, not joined, when the object dies:
  // a running background loop keeps its own references to the core.
  NativeThread background_thread;
};

// The "brisklet.Scheduler" type, created on first call and kept for the
// life of the process (borrowed). nullptr with an exception set on failure.
PyTypeObject* scheduler_type();

}  // namespace brisklet
