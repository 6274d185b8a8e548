#include "python/py_ref.h"

#include <atomic>
#include <new>
#include <vector>

#include "common/mutex.h"
#include "python/lifetime.h"

namespace brisklet {
namespace {

// Set on worker threads; trivially destructible.
thread_local bool worker_thread = false;

// Leaked: workers and the loop may still push during process exit.
DeferredQueue<PyObject*>& queue() {
  static auto* const q = new DeferredQueue<PyObject*>();
  return *q;
}

}  // namespace

void mark_worker_thread() noexcept { worker_thread = true; }

void drop_reference(PyObject* p) noexcept {
  if (worker_thread && interpreter_exiting()) return;
  Py_DecRef(p);
}

void defer_release(PyObject* p) noexcept {
  // A thread without the interpreter lock (a worker dropping a removed job's
  // callable) cannot release it; the main thread is asked to, soon, so the
  // callable's resources do not wait for the next call into brisklet.
  if (p != nullptr) queue().push(p);
}

bool deferred_releases_pending() noexcept { return queue().pending(); }

void drain_deferred_releases() noexcept {
  std::vector<PyObject*> batch = queue().take();
  if (batch.empty()) return;
  // Finalisers run by these releases must neither see nor clobber an
  // exception the caller is about to raise.
  SavedError saved;
  for (PyObject* p : batch) Py_DecRef(p);
}

PyRef take_exception() noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_traceback = PyRef::steal(traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  return PyRef::steal(value);
}

void raise_exception(PyRef exception) noexcept {
  if (!exception) return;
  PyObject* value = exception.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_IncRef(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

void lock_deferred_releases_for_fork() NO_THREAD_SAFETY_ANALYSIS {
  queue().lock_for_fork();
}

void unlock_deferred_releases_after_fork() NO_THREAD_SAFETY_ANALYSIS {
  queue().unlock_after_fork();
}

void reset_deferred_releases_in_forked_child() NO_THREAD_SAFETY_ANALYSIS {
  queue().reset_in_forked_child(false);
}

}  // namespace brisklet
