// The Scheduler class's type object: its methods, docstrings and slots. The
// instance layout is scheduler_object.h's. Methods run on any Python thread
// with the interpreter lock held.
#pragma once

#include <Python.h>

namespace brisklet {

// The "brisklet.Scheduler" type, created on first call and kept for the
// life of the process (borrowed). nullptr with an exception set on failure.
PyTypeObject* scheduler_type();

}  // namespace brisklet
