// The heap types of brisklet's classes (Scheduler, JobDecorator, the job
// table): each made from its definition on first need and kept for the life of
// the process, and their instances allocated and freed through the type's
// own slots. Everything here requires the interpreter lock.
#pragma once

#include <Python.h>

#include "python/py_ref.h"

namespace brisklet {

// The type of `definition`, made into `made` on the first call (borrowed, never
// freed); null with an exception set on failure.
PyTypeObject* type_once(PyType_Spec& definition, PyObject*& made);

// A new, zeroed instance of `type` (tp_alloc), for the caller to construct
// its fields in place; null with an exception set on failure.
PyRef new_instance(PyTypeObject* type);

// The end of a tp_dealloc, once the fields are destroyed: frees the memory
// (tp_free) and drops the instance's reference to its heap type.
void free_instance(PyObject* self);

}  // namespace brisklet
