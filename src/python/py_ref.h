// PyRef: the one owner of a Python reference, and the deferred-release queue
// for references dropped by threads that do not hold the interpreter lock.
//
// Ownership rules:
//   1. A function that returns a new reference returns a PyRef.
//   2. A parameter that only looks at an object is a raw, borrowed PyObject*.
//   3. A PyRef is destroyed only with the interpreter lock held. A thread that
//      may not hold the lock (a worker, the loop) hands the raw pointer to
//      defer_release() instead. (A worker unwound by the interpreter as it
//      exits is the one exception: see drop_reference.)
//
// The queue is process-wide and never destroyed: threads that outlive the
// interpreter may still push to it. defer_release() may be called from any
// thread; drain_deferred_releases() requires the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

namespace brisklet {

// Py_DecRef, except on a worker thread once the interpreter is exiting: the
// interpreter may then end such a thread by a forced unwind from inside any
// call into Python, running the destructors of our frames without the
// interpreter lock, so their references are left to the process's end.
void drop_reference(PyObject* p) noexcept;

// Marks the calling thread as a worker, for drop_reference().
void mark_worker_thread() noexcept;

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (may be null, e.g. a failed API call).
  static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
  // Adds a reference to a borrowed pointer (may be null).
  static PyRef borrow(PyObject* p) noexcept {
    if (p != nullptr) Py_IncRef(p);
    return PyRef(p);
  }

  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  // Lends the pointer; the reference stays with this owner.
  PyObject* get() const noexcept { return p_; }
  // Hands the reference back to the caller (e.g. to return it to CPython).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept {
    if (PyObject* p = std::exchange(p_, nullptr)) drop_reference(p);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// The pending exception as one object: taken out of the error state,
// normalised, with its traceback attached (__traceback__); null when none is
// pending. Requires the interpreter lock.
PyRef take_exception() noexcept;
// Makes `exception` (an exception instance, or null: nothing) the pending
// exception again, with its traceback. Requires the interpreter lock.
void raise_exception(PyRef exception) noexcept;

// The pending exception, set aside for a scope: taken out as the holder is
// made and put back when it goes, so that the caller's exception survives
// whatever the scope runs. Requires the interpreter lock for its whole life.
class SavedError {
 public:
  SavedError() noexcept : saved_(take_exception()) {}
  ~SavedError() { raise_exception(std::move(saved_)); }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;

 private:
  PyRef saved_;
};

// Queues one reference to be released later under the interpreter lock.
// Any thread, with or without the interpreter lock; never calls Python.
void defer_release(PyObject* p) noexcept;

// Whether references are queued. Any thread; a hint, not a promise.
bool deferred_releases_pending() noexcept;

// Releases every queued reference. Requires the interpreter lock. Keeps a
// pending exception intact, and is safe to re-enter from a finaliser that the
// releases run.
void drain_deferred_releases() noexcept;

// Around fork(), on the forking thread: the queue's mutex is held across the
// fork, then released in the parent and made fresh in the child (where the
// queued references are still to be released).
void lock_deferred_releases_for_fork();
void unlock_deferred_releases_after_fork();
void reset_deferred_releases_in_forked_child();

}  // namespace brisklet
