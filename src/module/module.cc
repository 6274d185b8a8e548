// Module initialisation (multi-phase).
#include <Python.h>

namespace {

// The slot array holds only its terminating entry, so no creation or execution slots are defined.
PyModuleDef_Slot module_slots[] = {{0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "brisklet", "", 0, nullptr, module_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition for multi-phase initialisation, leaving Python to create the module.
PyMODINIT_FUNC PyInit_brisklet(void) { return PyModuleDef_Init(&module_def); }
