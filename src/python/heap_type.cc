/*
 * Makes brisklet's heap types once, on first need, and allocates and frees their instances through
 * each type's own tp_alloc and tp_free slots.
 */
#include "python/heap_type.h"

namespace brisklet {

PyTypeObject* type_once(PyType_Spec& definition, PyObject*& made) {
  if (made == nullptr) made = PyType_FromSpec(&definition);
  return reinterpret_cast<PyTypeObject*>(made);
}

PyRef new_instance(PyTypeObject* type) {
  if (type == nullptr) return {};
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return PyRef::steal(alloc(type, 0));
}

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  // An instance of a heap type holds a reference to its type, so that reference is dropped last,
  // through the pointer read before free_slot ran.
  Py_DecRef(reinterpret_cast<PyObject*>(type));
}

}  // namespace brisklet
