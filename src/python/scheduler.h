// The Scheduler class: its instance layout and its type object. An instance
// owns a std::shared_ptr to its runtime (the loops, and through them the
// scheduler's core: the registry, the in-flight table, the execution counter
// and the stop control) and a strong reference to its job table (the object
// the garbage collector sees the callables through); every JobDecorator,
// loop and worker holds its own, so the last holder frees them. The fields
// are set once by tp_new and never change; methods run on any Python thread
// with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "executor/in_flight.h"
#include "executor/runtime.h"
#include "python/listing.h"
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
  // Set by tp_new after tp_alloc (constructed in place) and never changed;
  // destroyed by tp_dealloc.
  std::shared_ptr<SchedulerRuntime> runtime;  // the loops; holds the core
  PyObject* jobs;                             // strong: the job table
  // Strong: brisklet.cluster.Coordinator in cluster mode, else null.
  PyObject* coordinator;
  // Strong: brisklet._events.Listeners once add_listener() was called, else
  // null. Changed only with the interpreter lock held.
  PyObject* listeners;
  uint64_t max_workers;  // at least 1
  // What list_jobs() keeps between calls; constructed in place by tp_new,
  // changed only with the interpreter lock held.
  ListingCache listing;

  SchedulerCore core() const {
    const ExecutorShared& shared = runtime->shared();
    return SchedulerCore{shared.registry, shared.in_flight, shared.counter};
  }
};

inline SchedulerObject* as_scheduler(PyObject* self) {
  return reinterpret_cast<SchedulerObject*>(self);
}

// The "brisklet.Scheduler" type, created on first call and kept for the
// life of the process (borrowed). nullptr with an exception set on failure.
PyTypeObject* scheduler_type();

}  // namespace brisklet
