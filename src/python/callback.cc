// A job's callable as the workers call it: what it is (a coroutine function,
// an awaitable result). One attempt is attempt.cc's.
#include "python/callback.h"

#include "executor/fork.h"
#include "python/py_ref.h"

namespace brisklet {

PyCallback::~PyCallback() {
  // Any thread: the references go to whoever next holds the lock.
  defer_release(callable_.release());
  defer_release(loop_.release());
  defer_release(args_.release());
  defer_release(kwargs_.release());
}

bool is_coroutine_function(PyObject* callable) noexcept {
  constexpr long kCoroutineFlag = 0x80;  // CO_COROUTINE
  PyRef code = PyRef::steal(PyObject_GetAttrString(callable, "__code__"));
  PyRef flags = code ? PyRef::steal(PyObject_GetAttrString(code.get(), "co_flags"))
                     : PyRef();
  const long value = flags ? PyLong_AsLong(flags.get()) : 0;
  PyErr_Clear();
  return value != -1 && (value & kCoroutineFlag) != 0;
}

bool is_awaitable(PyObject* value) {
  return value != Py_None &&
         PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                "__await__");
}

PyObject* PyCallback::call_with_arguments() const {
  if (args_) return PyObject_Call(callable_.get(), args_.get(), kwargs_.get());
  PyRef none = PyRef::steal(PyTuple_New(0));
  return none ? PyObject_Call(callable_.get(), none.get(), kwargs_.get()) : nullptr;
}

bool PyCallback::loop_left_in_parent() const noexcept {
  return loop_ && loop_generation_ != fork_generation();
}

}  // namespace brisklet
