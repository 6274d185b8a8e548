// The Scheduler methods that manage registered jobs: pause_job, resume_job,
// run_job, reschedule_job, get_job, at, add_listener and remove_listener.
// Each runs on a Python thread with the interpreter lock held and takes the
// registry mutex only briefly (a zone or a first tick is worked out before).
#pragma once

#include <Python.h>

#include <string_view>

namespace brisklet {

PyObject* scheduler_pause_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* scheduler_resume_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* scheduler_run_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* scheduler_reschedule_job(PyObject* self, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames);
PyObject* scheduler_get_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* scheduler_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);
PyObject* scheduler_add_listener(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* scheduler_remove_listener(PyObject* self, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames);

// Requires the interpreter lock. Raises the KeyError of every call given an
// id that names no job.
void raise_no_such_job(std::string_view id);

extern const char kPauseJobDoc[];
extern const char kResumeJobDoc[];
extern const char kRunJobDoc[];
extern const char kRescheduleJobDoc[];
extern const char kGetJobDoc[];
extern const char kAtDoc[];
extern const char kAddListenerDoc[];
extern const char kRemoveListenerDoc[];

}  // namespace brisklet
