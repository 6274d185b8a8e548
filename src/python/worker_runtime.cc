#include "python/worker_runtime.h"

#include <atomic>
#include <utility>

#include "python/py_ref.h"

namespace brisklet {
namespace {

std::atomic<bool> exiting{false};  // trivially destructible: safe at exit

// The worker's own thread state while the worker lives, and the gilstate
// token that created it. Saved (lock not held) between attempts.
thread_local PyThreadState* worker_state = nullptr;
thread_local PyGILState_STATE worker_token{};

PyObject* close_gate(PyObject*, PyObject*) {
  exiting.store(true, std::memory_order_release);
  Py_IncRef(Py_None);
  return Py_None;
}

PyMethodDef close_gate_def = {"_brisklet_interpreter_exiting", close_gate, METH_NOARGS,
                              nullptr};

class PythonWorkerHooks final : public ExecutorHooks {
 public:
  Status on_worker_start() override {
    if (interpreter_exiting()) return Ok{};
    // One thread state for the worker's life makes each attempt's lock
    // acquisition a plain restore instead of creating and deleting a state.
    worker_token = PyGILState_Ensure();
    drain_deferred_releases();
    worker_state = PyEval_SaveThread();
    return Ok{};
  }

  void on_worker_exit() override {
    PyThreadState* state = std::exchange(worker_state, nullptr);
    // During finalisation the interpreter clears leftover thread states
    // itself; taking the lock now would only get this thread ended.
    if (state == nullptr || interpreter_exiting()) return;
    PyEval_RestoreThread(state);
    drain_deferred_releases();
    PyGILState_Release(worker_token);
  }
};

}  // namespace

bool interpreter_exiting() noexcept { return exiting.load(std::memory_order_acquire); }

bool register_exit_gate() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef callback = PyRef::steal(PyCFunction_New(&close_gate_def, nullptr));
  if (!callback) return false;
  PyRef result =
      PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  if (!result) return false;
  registered = true;
  return true;
}

bool WorkerGil::acquire() {
  if (interpreter_exiting()) return false;
  if (worker_state != nullptr) {
    PyEval_RestoreThread(worker_state);
    own_state_ = false;
  } else {
    state_ = PyGILState_Ensure();
    own_state_ = true;
  }
  return true;
}

void WorkerGil::release() {
  if (own_state_) {
    PyGILState_Release(state_);
  } else {
    worker_state = PyEval_SaveThread();
  }
}

std::shared_ptr<ExecutorHooks> python_worker_hooks() {
  static ExecutorHooks* hooks = new PythonWorkerHooks();  // leaked: used at exit
  return std::shared_ptr<ExecutorHooks>(hooks, [](ExecutorHooks*) {});
}

}  // namespace brisklet
