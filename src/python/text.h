// Moving text between Python str objects and the UTF-8 std::string the core
// uses. Every function here requires the interpreter lock.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "python/py_ref.h"

namespace brisklet {

// The UTF-8 bytes of a str, owned by the str (valid while it lives). Fails
// with the interpreter's UnicodeEncodeError set for lone surrogates.
std::optional<std::string_view> utf8_view(PyObject* str);

// The UTF-8 bytes of a str, never failing on content: lone surrogates are
// encoded with "surrogatepass" and each maximal invalid byte sequence of that
// encoding becomes U+FFFD (one surrogate -> three U+FFFD). Nothing only when
// memory runs out; no exception is left pending either way.
std::optional<std::string> utf8_replacing(PyObject* str);

// A new str from UTF-8 bytes; invalid bytes become U+FFFD.
PyRef new_str(std::string_view utf8);

// `__qualname__` of the object's type as a std::string ("bytes",
// "Outer.Inner"); "<unknown>" if it cannot be read as text. Never leaves an
// exception pending.
std::string type_qualname(PyObject* object);

}  // namespace brisklet
