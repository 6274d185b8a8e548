/*
 * Converts bound Python argument values to C++ strings, unsigned integers and doubles. On failure
 * each converter leaves an exception pending, calls note_conversion_failure with the parameter
 * name, and returns an empty optional.
 */
#include "python/convert.h"

#include <string>

#include "python/binding.h"
#include "python/py_ref.h"
#include "python/text.h"

namespace brisklet {

std::optional<std::string_view> convert_text(PyObject* value, const char* parameter) {
  // The TypeError text is built by hand so that None gets its own wording.
  if (!PyUnicode_Check(value)) {
    std::string message;
    if (value == Py_None) {
      message = "'None' is not an instance of 'str'";
    } else {
      message.append("'")
          .append(type_qualname(value))
          .append("' object is not an instance of 'str'");
    }
    if (PyRef text = new_str(message)) PyErr_SetObject(PyExc_TypeError, text.get());
    note_conversion_failure(parameter);
    return std::nullopt;
  }
  std::optional<std::string_view> text = utf8_view(value);
  if (!text) note_conversion_failure(parameter);
  return text;
}

std::optional<uint64_t> convert_u64(PyObject* value, const char* parameter) {
  // An int, or any int subclass, is used as is (borrowed). Anything else goes through
  // PyNumber_Index, which returns a new reference or raises TypeError.
  PyRef index =
      PyLong_Check(value) ? PyRef::borrow(value) : PyRef::steal(PyNumber_Index(value));
  if (!index) {
    note_conversion_failure(parameter);
    return std::nullopt;
  }
  const unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
  // -1 converted is both the value 2**64-1 and the error marker, so only a pending exception marks
  // failure.
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    note_conversion_failure(parameter);
    return std::nullopt;
  }
  return static_cast<uint64_t>(converted);
}

std::optional<uint32_t> convert_u32(PyObject* value, const char* parameter) {
  const long converted = PyLong_AsLong(value);
  if (converted == -1 && PyErr_Occurred()) {
    note_conversion_failure(parameter);
    return std::nullopt;
  }
  // PyLong_AsLong accepts negatives without error, so the range is checked here. -1 passes the
  // call and is rejected as out of range, and so is 4294967296 where long is 64-bit.
  if (converted < 0 || static_cast<unsigned long>(converted) > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError,
                    "out of range integral type conversion attempted");
    note_conversion_failure(parameter);
    return std::nullopt;
  }
  return static_cast<uint32_t>(converted);
}

std::optional<double> convert_double(PyObject* value, const char* parameter) {
  const double converted = PyFloat_AsDouble(value);
  // -1.0 is also an ordinary value; only a pending exception marks failure.
  if (converted == -1.0 && PyErr_Occurred()) {
    note_conversion_failure(parameter);
    return std::nullopt;
  }
  return converted;
}

}  // namespace brisklet
