#include "python/loop_context.h"

#include <utility>

#include "python/worker_thread.h"

namespace brisklet {
namespace {

// A plain pointer: trivially destructible, so safe on threads that outlive
// static destruction; the loop's hooks keep the context alive while the
// worker runs.
thread_local LoopContext* worker_context = nullptr;

}  // namespace

LoopContext::LoopContext(ExecutorShared shared, PyObject* jobs, PyObject* app_loop)
    : shared_(std::move(shared)), jobs_(PyRef::borrow(jobs)), app_loop_(PyRef::borrow(app_loop)) {}

LoopContext::~LoopContext() {
  // Any thread: the references go to whoever next holds the lock.
  defer_release(jobs_.release());
  defer_release(app_loop_.release());
  defer_release(dispatcher_.release());
}

PyRef LoopContext::dispatcher() {
  if (!dispatcher_) {
    PyRef args = PyRef::steal(PyTuple_Pack(1, jobs_ ? jobs_.get() : Py_None));
    PyRef made = args ? call_helper("_aio", "Dispatcher", args.get()) : PyRef();
    if (!made) return {};
    dispatcher_ = std::move(made);
  }
  return PyRef::borrow(dispatcher_.get());
}

void LoopContext::release_in_forked_child() {
  dispatcher_.reset();
  jobs_.reset();
  app_loop_.reset();
}

LoopContext* current_loop_context() noexcept { return worker_context; }

void set_current_loop_context(LoopContext* context) noexcept { worker_context = context; }

}  // namespace brisklet
