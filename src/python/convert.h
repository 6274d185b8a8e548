// Conversions of bound argument values to C++ values. On failure each leaves
// the converter's own exception pending, with the "while processing
// '<parameter>'" note added, and returns nothing. Interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brisklet {

// A str (or subclass) as UTF-8, borrowed from the object. Anything else:
// TypeError "'<qualname>' object is not an instance of 'str'" ("'None' is
// not an instance of 'str'" for None); lone surrogates: UnicodeEncodeError.
std::optional<std::string_view> convert_text(PyObject* value, const char* parameter);

// An int taken as unsigned 64-bit; any other object goes through
// operator.index first. Negative or too large: OverflowError.
std::optional<uint64_t> convert_u64(PyObject* value, const char* parameter);

// Through a C long (int, bool, __index__), then range-checked to 0..2^32-1:
// OverflowError "out of range integral type conversion attempted".
std::optional<uint32_t> convert_u32(PyObject* value, const char* parameter);

// Through a C double (float, int, __float__, __index__).
std::optional<double> convert_double(PyObject* value, const char* parameter);

}  // namespace brisklet
