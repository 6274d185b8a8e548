// PyCallback: the Callback of a job registered from Python. It owns one
// strong reference to the job's callable, the job's name, and a strong
// reference to the event loop that was running when the job was registered
// (awaitables the callable returns run there), if any. Created on a Python
// thread with the interpreter lock held; shared (std::shared_ptr) by the
// registry entry and by each worker running the job, so it may be destroyed
// on any thread: the destructor therefore never decrements a reference
// itself but queues it for the next holder of the interpreter lock
// (py_ref.h).
//
// call_once() (attempt.cc) is the worker's call path into Python.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "executor/fork.h"
#include "python/failure.h"
#include "python/py_ref.h"
#include "registry/callback.h"

namespace brisklet {

// Requires the interpreter lock. Whether `callable` is a plain `async def`
// function (its code is a coroutine's). Leaves no exception pending.
bool is_coroutine_function(PyObject* callable) noexcept;

class PyCallback final : public Callback,
                         public std::enable_shared_from_this<PyCallback> {
 public:
  // Takes over the references (`loop`, `args` and `kwargs` may be empty).
  // `key`: the job's key in cluster mode. `args` (a tuple) and `kwargs` (a
  // dict of its own) are what every call passes. Requires the interpreter
  // lock.
  PyCallback(PyRef callable, std::string name, PyRef loop,
             std::optional<std::string> key, PyRef args = {}, PyRef kwargs = {}) noexcept
      : callable_(std::move(callable)),
        loop_(std::move(loop)),
        args_(std::move(args)),
        kwargs_(std::move(kwargs)),
        name_(std::move(name)),
        key_(std::move(key)),
        loop_generation_(fork_generation()),
        coroutine_function_(is_coroutine_function(callable_.get())) {}
  // Any thread, with or without the interpreter lock.
  ~PyCallback() override;
  PyCallback(const PyCallback&) = delete;
  PyCallback& operator=(const PyCallback&) = delete;

  // Runs on a worker inside its batch (the interpreter lock held): calls the
  // callable with no arguments and reports a failure through logging. An
  // awaitable it returns is handed to its event loop (handoff.h), which
  // books the execution: the answer is then AttemptResult::taken_over().
  AttemptResult call_once(const Attempt& attempt) override;

  // Requires the interpreter lock. One call of the callable with the job's
  // arguments; a new reference, or null with an exception set. Not
  // noexcept: the interpreter may end the thread here (a forced unwind) as
  // it exits.
  PyObject* call() const {
    if (!args_ && !kwargs_) return PyObject_CallNoArgs(callable_.get());
    return call_with_arguments();
  }

  // Borrowed; valid while this object lives.
  PyObject* callable() const noexcept { return callable_.get(); }
  PyObject* args() const noexcept { return args_.get(); }      // or null
  PyObject* kwargs() const noexcept { return kwargs_.get(); }  // or null
  PyObject* loop() const noexcept { return loop_.get(); }
  const std::string& name() const noexcept { return name_; }
  const std::optional<std::string>& key() const noexcept { return key_; }
  // Whether the loop was captured before this process was forked from its
  // parent: nothing runs it here.
  bool loop_left_in_parent() const noexcept;

 private:
  PyObject* call_with_arguments() const;

  // Constant after construction.
  PyRef callable_;
  PyRef loop_;    // or null
  PyRef args_;    // a tuple, or null
  PyRef kwargs_;  // a dict, or null
  const std::string name_;
  const std::optional<std::string> key_;
  const uint64_t loop_generation_;  // fork_generation() at capture
  // An `async def` function: its calls only make coroutines. Any other
  // callable may block, so the coroutines a worker queued before it are
  // handed over first.
  const bool coroutine_function_;
};

// Requires the interpreter lock. Whether `value` is awaitable (its type has
// __await__).
bool is_awaitable(PyObject* value);

// capture_failure (failure.h) of a call of `callback`.
inline std::string capture_failure(const PyCallback& callback, const Attempt& attempt) {
  return capture_failure(callback.callable(), callback.name(), attempt);
}

}  // namespace brisklet
