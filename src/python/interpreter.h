// The exit gate's registration: the atexit callback that closes the gate of
// lifetime.h as the interpreter begins to exit, and the exception with which
// it interrupts jobs still running then (brisklet._InterpreterExit).
//
// Both functions require the interpreter lock.
#pragma once

#include <Python.h>

namespace brisklet {

// Whether an exception type is that interruption: not the job's own
// failure, so not reported.
bool interrupted_by_exit(PyObject* type) noexcept;

// Registers (once per process) the atexit callback that closes the gate,
// and adds the interruption's type to `module` as _InterpreterExit. Returns
// false with an exception set.
bool register_exit_gate(PyObject* module);

}  // namespace brisklet
