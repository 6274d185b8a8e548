// Scheduler.run(), Scheduler.start_background() and Scheduler.shutdown():
// the entry points that start and stop scheduler loops. They run
// on Python threads with the interpreter lock held and release it for the
// whole of run() and around the wait for the background thread.
#pragma once

#include <Python.h>

namespace brisklet {

PyObject* scheduler_run(PyObject* self, PyObject* unused);
PyObject* scheduler_start_background(PyObject* self, PyObject* unused);
PyObject* scheduler_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

}  // namespace brisklet
