// PyCallback: the Callback of a job registered from Python. It owns one
// strong reference to the job's callable. Created on a Python thread with
// the interpreter lock held; shared (std::shared_ptr) by the registry entry
// and by each worker running the job, so it may be destroyed on any thread:
// the destructor therefore never decrements the reference itself but queues
// it for the next holder of the interpreter lock (py_ref.h).
//
// call_once() and capture_failure() are the worker's call path into Python.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "python/py_ref.h"
#include "registry/callback.h"

namespace brisklet {

class PyCallback final : public Callback {
 public:
  // Takes over the reference. Requires the interpreter lock.
  explicit PyCallback(PyRef callable) noexcept : callable_(callable.release()) {}
  // Any thread, with or without the interpreter lock.
  ~PyCallback() override { defer_release(callable_); }
  PyCallback(const PyCallback&) = delete;
  PyCallback& operator=(const PyCallback&) = delete;

  // Runs on a worker, without the interpreter lock: takes it, calls the
  // callable with no arguments, and gives it back. Nothing on success, the
  // failure text otherwise (its traceback has been printed).
  std::optional<std::string> call_once() override;

  // Borrowed; valid while this object lives.
  PyObject* callable() const noexcept { return callable_; }

 private:
  PyObject* const callable_;  // strong; constant after construction
};

// Requires the interpreter lock, right after a call returned NULL: takes the
// pending exception, returns "<type qualname>: <str(exception)>", prints the
// traceback and leaves no exception pending. A SystemExit is reported
// through sys.excepthook directly, so that it never exits the process from
// a worker.
std::string capture_failure();

}  // namespace brisklet
