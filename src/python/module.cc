// Module initialisation (multi-phase): the exec step adds the two classes,
// each created once per process and reused by later executions (a reload,
// a second import after the module was removed from sys.modules).
#include <Python.h>

#include "python/binding.h"
#include "python/decorator.h"
#include "python/py_ref.h"
#include "python/scheduler.h"
#include "python/worker_runtime.h"

namespace brisklet {
namespace {

// Appends `name` to the module's __all__ (created on first use), then sets
// the attribute. A name already listed is not listed twice, so executing the
// module again (importlib.reload) leaves __all__ as it was.
int add_class(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return -1;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  const int listed = PySequence_Contains(all.get(), text.get());
  if (listed < 0) return -1;
  if (listed == 0 && PyList_Append(all.get(), text.get()) != 0) return -1;
  return PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type));
}

int module_exec(PyObject* module) {
  drain_deferred_releases();
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError,
                    "brisklet: module initialisation needs a module object");
    return -1;
  }
  // Workers must stop calling into Python once the interpreter exits.
  if (!register_exit_gate()) return -1;
  if (add_class(module, "JobDecorator", decorator_type()) != 0) return -1;
  return add_class(module, "Scheduler", scheduler_type());
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "brisklet", "",      0,       nullptr,
    module_slots,          nullptr,    nullptr, nullptr,
};

}  // namespace
}  // namespace brisklet

PyMODINIT_FUNC PyInit_brisklet(void) { return PyModuleDef_Init(&brisklet::module_def); }
