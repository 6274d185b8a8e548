#include "python/loop_hooks.h"

#include <utility>

#include "python/handoff.h"
#include "python/lifetime.h"
#include "python/worker_thread.h"

namespace brisklet {

PythonLoopHooks::PythonLoopHooks(ExecutorShared shared, PyObject* jobs, PyObject* app_loop)
    : context_(std::make_shared<LoopContext>(std::move(shared), jobs, app_loop)) {}

PythonLoopHooks::~PythonLoopHooks() { defer_release(interruption_.release()); }

Status PythonLoopHooks::on_worker_start(std::string_view name) {
  set_current_loop_context(context_.get());
  begin_worker_thread(name);
  return Ok{};
}

void PythonLoopHooks::on_worker_exit() {
  set_current_loop_context(nullptr);
  release_handoff_queue();
  end_worker_thread();
}

void PythonLoopHooks::open_batch() { hold_interpreter_for_batch(); }

void PythonLoopHooks::close_batch() {
  if (!worker_holds_interpreter()) return;
  flush_handoffs(*context_);
  release_batch_interpreter();
}

void PythonLoopHooks::after_execution() {
  // A job removed while it ran lets go of its callable here. The pending
  // call asked for it too, but before CPython 3.13 a main thread that is busy
  // in Python and never gives up the interpreter lock does not notice a
  // pending call added by another thread, so the worker releases it itself.
  if (!deferred_releases_pending()) return;
  WorkerGil gil;
  if (!gil.acquire()) return;
  drain_deferred_releases();
  gil.release();
}

void PythonLoopHooks::on_timed_out(const std::vector<TimeoutBooking>& booked) {
  queue_timeout_reports(booked);
}

void PythonLoopHooks::on_loop_end() {
  // Every worker has ended: nothing else makes the dispatcher now.
  if (context_->dispatcher_if_made() == nullptr || interpreter_exiting()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  {
    PyRef closed = PyRef::steal(
        PyObject_CallMethod(context_->dispatcher_if_made(), "close", nullptr));
    // An interruption of the wait (Ctrl-C in run()) is run()'s to raise.
    if (!closed) interruption_ = take_exception();
    drain_deferred_releases();
    drain_deferred_reports();
  }
  PyGILState_Release(state);
}

void PythonLoopHooks::note_stopper() {
  PyObject* dispatcher = context_->dispatcher_if_made();
  if (dispatcher == nullptr) return;
  PyRef noted = PyRef::steal(PyObject_CallMethod(dispatcher, "note_stopper", nullptr));
  PyErr_Clear();  // then shutdown() waits as it always did
}

PyRef PythonLoopHooks::take_interruption() { return std::move(interruption_); }

}  // namespace brisklet
