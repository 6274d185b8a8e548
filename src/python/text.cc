/*
 * Converts between Python str objects and the UTF-8 text the core uses. A str that encodes cleanly
 * is read as a view into the str's own bytes, while one that cannot is first repaired into a new
 * str. Going back to Python replaces invalid bytes instead of failing.
 */
#include "python/text.h"

namespace brisklet {

std::optional<std::string_view> utf8_view(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<size_t>(size));
}

std::optional<std::string> utf8_replacing(PyObject* str) {
  if (std::optional<std::string_view> view = utf8_view(str)) return std::string(*view);
  // The view failed, either on a lone surrogate or for lack of memory, so its error is cleared
  // before the fallback calls into the interpreter again.
  PyErr_Clear();
  // surrogatepass writes each surrogate in its three-byte form, which UTF-8 forbids, so the
  // "replace" decode below turns those bytes into U+FFFD.
  PyRef encoded =
      PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!encoded) {
    PyErr_Clear();
    return std::nullopt;
  }
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &size) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The interpreter's own decoder replaces per maximal invalid subsequence.
  PyRef repaired = PyRef::steal(PyUnicode_DecodeUTF8(bytes, size, "replace"));
  if (!repaired) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::string_view> view = utf8_view(repaired.get());
  if (!view) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The copy is made here, while `repaired` still owns the bytes the view points into.
  return std::string(*view);
}

PyRef new_str(std::string_view utf8) {
  return PyRef::steal(PyUnicode_DecodeUTF8(
      utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

std::string type_qualname(PyObject* object) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(
      reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    if (std::optional<std::string> text = utf8_replacing(name.get())) return *text;
  }
  // Clears a failed attribute lookup; a `__qualname__` that is not a str leaves nothing pending.
  PyErr_Clear();
  return "<unknown>";
}

}  // namespace brisklet
