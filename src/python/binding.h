// The binding layer every Python-facing call of the module passes through:
// matching positional and keyword arguments to a method's parameters (with
// the fixed TypeError texts), the note on a failed conversion, and turning
// the core's Error values and C++ failures into Python exceptions.
//
// Everything here runs on a Python thread with the interpreter lock held and
// keeps no state between calls; the FunctionDescription constants are shared
// by all threads. The internal-error type is created under the interpreter
// lock on first need and lives until the process ends.
#pragma once

#include <Python.h>

#include <cstddef>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "python/py_ref.h"

namespace brisklet {

// One constant per bindable callable. The positional parameters may be
// passed by position or by keyword; the keyword-only ones (all optional) by
// keyword alone.
struct FunctionDescription {
  const char* class_name;  // nullptr: messages show the function name alone
  const char* function_name;
  std::span<const char* const> positional;
  size_t required = 0;  // leading ones that must be given
  std::span<const char* const> keyword_only = {};
};

// "Scheduler.every()".
std::string full_name(const FunctionDescription& description);

// Both fill `slots` (one per positional parameter, then one per keyword-only
// parameter) with borrowed references, leaving unsupplied slots null. On a shape error
// they raise TypeError and return false.
bool bind_vector_call(const FunctionDescription& description, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots);
bool bind_tuple_call(const FunctionDescription& description, PyObject* args,
                     PyObject* kwargs, std::span<PyObject*> slots);

// Adds `note` to the pending exception through its add_note method. Where
// there is no add_note (3.10) or it fails, the exception stays as it was and
// the secondary failure is dropped.
void add_note_to_pending(std::string_view note);

// Adds "while processing '<parameter>'" to the pending exception, as above.
void note_conversion_failure(const char* parameter);

// Raises the Python exception of the error's kind with the message as its
// single argument: ValueError, RuntimeError, KeyError or the internal error;
// an error with a detail gets it as a note, as above.
void raise_error(const Error& error);

// The process-wide internal-error type ("brisklet.InternalError", derived
// directly from BaseException); nullptr with an exception set if it cannot
// be created.
PyObject* internal_error_type();

// Runs the body of one Python-facing entry point: drains the deferred
// releases on the way in and out, and turns a C++ exception (our code throws
// std::exception only) into a Python one so that none crosses into the
// interpreter. No catch-all: a forced unwind must pass untouched
// (platform/thread.h). `body` returns a PyRef, null with an exception set on
// failure.
template <class Body>
PyObject* python_entry(Body&& body) {
  drain_deferred_releases();
  PyObject* result = nullptr;
  try {
    result = body().release();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_error(internal_error(e.what()));
  }
  drain_deferred_releases();
  return result;
}

}  // namespace brisklet
