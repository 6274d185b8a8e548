// Registering one job from Python, shared by every()/cron() and
// JobDecorator.__call__: the job's name from the callable, the event loop
// running at registration (awaitables the job returns run there), the Job
// record, and the registry's insert. Interpreter lock held; the Python code
// (name lookup, loop lookup) runs before the registry mutex is taken.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>

#include "python/py_ref.h"
#include "python/scheduler_object.h"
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

// How a job is known to the replicas of a cluster.
struct ClusterNaming {
  bool clustered = false;          // the scheduler runs in cluster mode
  std::optional<std::string> key;  // given with key=; else derived
};

// Longest key= accepted: keys end up in the coordination store's keys.
inline constexpr size_t kMaxClusterKeyBytes = 1024;

// A key= value that may be used: not empty, within kMaxClusterKeyBytes.
// False with ValueError set otherwise.
bool check_cluster_key(const std::string& key);

// The arguments every call of a job passes: a tuple and a dict of its own,
// each null when there is nothing to pass (a plain call costs nothing more).
struct CallArguments {
  PyRef args;
  PyRef kwargs;
};

// args= and kwargs= as given (either may be null: not given, or None for
// kwargs): `args` must be a tuple, `kwargs` a dict with str keys, which is
// copied. False with TypeError set (and the note naming the parameter)
// otherwise.
bool convert_call_arguments(PyObject* args, PyObject* kwargs, CallArguments& out);

// A new reference to each of `from`'s (null stays null).
CallArguments share(const CallArguments& from);

// Inserts a new job and returns its id as a str; null with an exception set
// (the internal error for an unrepresentable first tick, an exception from
// the name lookup, or in cluster mode a ValueError for a key that cannot be
// derived or is taken) on failure, in which case the registry is unchanged.
// In cluster mode the job gets its key: `naming.key`, or the callable's
// module and qualified name with the schedule.
PyRef register_job(const ExecutorShared& core, const Schedule& schedule,
                   const JobOptions& options, PyObject* callable,
                   const ClusterNaming& naming, CallArguments arguments = {});

}  // namespace brisklet
