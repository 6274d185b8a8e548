// The job table: the one Python object that owns, as far as the cyclic
// garbage collector is concerned, every registered job's callable and
// captured event loop. A Scheduler, each of its JobDecorators and every
// running loop hold a strong reference to it; only the first two tell the
// collector so, so a running loop keeps its jobs alive until it has stopped,
// while a scheduler (and the object owning it) that no loop runs can be
// collected even when its callables refer back to it.
//
// Its traversal visits the callables under the registry mutex (the
// interpreter lock is taken first, as the lock order allows); clearing it
// removes every job. Not exported from the module, not creatable or
// subclassable from Python. Everything here requires the interpreter lock.
#pragma once

#include <Python.h>

#include <memory>

#include "python/py_ref.h"
#include "registry/registry.h"

namespace brisklet {

// A new job table over `registry`; null with an exception set on failure.
PyRef new_job_table(std::shared_ptr<JobRegistry> registry);

}  // namespace brisklet
