// The interpreter's lifetime as brisklet's threads see it: the
// process-wide "interpreter is exiting" gate, and the pending call that
// gets work queued by threads without the interpreter lock (references to
// release, timeouts to report) done soon on the main thread.
//
// Why the gate: once the interpreter starts finalising, a thread that is not
// already waiting for the interpreter lock must not start to: after
// finalisation its thread-state bookkeeping is gone. An atexit callback,
// registered when the module is first executed, closes the gate while every
// thread can still run; from then on workers book executions without calling
// Python, nothing schedules a pending call, and jobs still running get a
// grace, then an interruption, then another grace; a worker caught inside
// the interpreter after that is ended (or, from CPython 3.14 on, parked) by
// the interpreter itself.
//
// interpreter_exiting() and schedule_deferred_work() may be called from any
// thread, with or without the interpreter lock and with no brisklet mutex
// held; register_exit_gate() requires the interpreter lock.
#pragma once

#include <Python.h>

namespace brisklet {

bool interpreter_exiting() noexcept;

// A worker about to run a job's Python code, with the interpreter lock held:
// false once the gate is closed (then it must not), else true, and the
// closing gate waits a second for leave_job_call(), then interrupts the
// job with brisklet._InterpreterExit and waits half a second more.
bool enter_job_call() noexcept;
void leave_job_call() noexcept;

// Requires the interpreter lock. Whether an exception type is that
// interruption: not the job's own failure, so not reported.
bool interrupted_by_exit(PyObject* type) noexcept;

// Requires the interpreter lock. Registers (once per process) the atexit
// callback that closes the gate, and adds the interruption's type to
// `module` as _InterpreterExit. Returns false with an exception set.
bool register_exit_gate(PyObject* module);

// Asks the interpreter to run the deferred work (drain_deferred_releases,
// drain_deferred_reports) on its main thread at its next opportunity. Does
// nothing once the gate is closed, or when a request is already pending.
void schedule_deferred_work() noexcept;

// In a child process made by fork(), before any Python code runs there.
void reset_interpreter_gate_in_forked_child() noexcept;

}  // namespace brisklet
