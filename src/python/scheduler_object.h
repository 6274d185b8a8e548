// The Scheduler's instance layout (its type is scheduler.h's). An instance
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
#include "python/py_ref.h"
#include "registry/registry.h"

namespace brisklet {

struct SchedulerObject {
  PyObject ob_base;
  // Set by tp_new after tp_alloc (constructed in place) and never changed;
  // destroyed by tp_dealloc.
  std::shared_ptr<SchedulerRuntime> runtime;  // the loops; holds the core
  PyRef jobs;  // the job table
  // brisklet.cluster.Coordinator in cluster mode, else null.
  PyRef coordinator;
  // brisklet._events.Listeners once add_listener() was called, else null.
  // Changed only with the interpreter lock held.
  PyRef listeners;
  uint64_t max_workers;  // at least 1
  // What list_jobs() keeps between calls; constructed in place by tp_new,
  // changed only with the interpreter lock held.
  ListingCache listing;

  // What JobDecorators share with the Scheduler that made them.
  const ExecutorShared& core() const { return runtime->shared(); }
};

inline SchedulerObject* as_scheduler(PyObject* self) {
  return reinterpret_cast<SchedulerObject*>(self);
}

}  // namespace brisklet
