#include "python/binding.h"

#include <optional>
#include <string_view>
#include <vector>

#include "python/text.h"

namespace brisklet {
namespace {

const char kInternalErrorDoc[] =
    "Raised when brisklet meets an internal failure it cannot turn into an\n"
    "ordinary error, such as a monotonic instant that cannot be represented.\n"
    "Derives from BaseException so that `except Exception:` does not hide it.";

void raise_type_error(const std::string& message) {
  PyRef text = new_str(message);
  if (text) PyErr_SetObject(PyExc_TypeError, text.get());
}

// The common tail of both calling forms: positional arguments are already
// in the slots, `keyword(i)` yields the i-th keyword's name and value.
template <class KeywordAt>
bool bind(const FunctionDescription& d, Py_ssize_t nargs, Py_ssize_t nkeywords,
          KeywordAt keyword, std::span<PyObject*> slots) {
  for (Py_ssize_t i = 0; i < nkeywords; ++i) {
    auto [name, value] = keyword(i);
    std::optional<std::string_view> text;
    if (PyUnicode_Check(name)) text = utf8_view(name);
    if (!text) PyErr_Clear();  // a name that is not text matches no parameter
    // Positional parameters, then the keyword-only ones, slot for slot.
    const size_t total = d.positional.size() + d.keyword_only.size();
    bool matched = false;
    for (size_t p = 0; text && p < total; ++p) {
      const char* parameter = p < d.positional.size()
                                  ? d.positional[p]
                                  : d.keyword_only[p - d.positional.size()];
      if (*text != parameter) continue;
      if (slots[p] != nullptr) {
        raise_type_error(full_name(d) + " got multiple values for argument '" +
                         parameter + "'");
        return false;
      }
      slots[p] = value;
      matched = true;
      break;
    }
    if (matched) continue;
    // %S keeps the keyword's str() exactly, lone surrogates included.
    PyRef message = PyRef::steal(PyUnicode_FromFormat(
        "%s got an unexpected keyword argument '%S'", full_name(d).c_str(), name));
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
    return false;
  }

  if (static_cast<size_t>(nargs) < d.required) {
    std::vector<const char*> missing;
    for (size_t p = 0; p < d.required; ++p) {
      if (slots[p] == nullptr) missing.push_back(d.positional[p]);
    }
    if (!missing.empty()) {
      std::string names;
      for (const char* n : missing) {
        if (!names.empty()) names += ", ";
        names += std::string("'") + n + "'";
      }
      raise_type_error(full_name(d) + " missing " + std::to_string(missing.size()) +
                       " required positional " +
                       (missing.size() == 1 ? "argument" : "arguments") + ": " + names);
      return false;
    }
  }
  return true;
}

// Step one of both forms: too many positional arguments fails before any
// keyword is looked at.
bool place_positional(const FunctionDescription& d, Py_ssize_t nargs,
                      std::span<PyObject*> slots) {
  for (PyObject*& slot : slots) slot = nullptr;
  const size_t npositional = d.positional.size();
  if (static_cast<size_t>(nargs) <= npositional) return true;
  std::string message = full_name(d);
  if (d.required != npositional) {
    message += " takes from " + std::to_string(d.required) + " to " +
               std::to_string(npositional) + " positional arguments but ";
  } else {
    message += " takes " + std::to_string(npositional) + " positional arguments but ";
  }
  message += std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
  raise_type_error(message);
  return false;
}

}  // namespace

void add_note_to_pending(std::string_view note) {
  PyRef exception = take_exception();
  if (exception) {
    // Looked up at run time: one abi3 module serves 3.10, which has no notes.
    PyRef add_note = PyRef::steal(PyObject_GetAttrString(exception.get(), "add_note"));
    if (add_note) {
      PyRef text = new_str(note);
      PyRef ignored;
      if (text) {
        ignored = PyRef::steal(
            PyObject_CallFunctionObjArgs(add_note.get(), text.get(), nullptr));
      }
    }
    PyErr_Clear();  // no add_note (3.10) or it failed: keep the exception bare
  }
  raise_exception(std::move(exception));
}

std::string full_name(const FunctionDescription& d) {
  std::string name;
  if (d.class_name != nullptr) name = std::string(d.class_name) + ".";
  return name + d.function_name + "()";
}

bool bind_vector_call(const FunctionDescription& d, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots) {
  if (!place_positional(d, nargs, slots)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  const Py_ssize_t nkeywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  return bind(
      d, nargs, nkeywords,
      [&](Py_ssize_t i) {
        return std::pair{PyTuple_GetItem(kwnames, i), args[nargs + i]};
      },
      slots);
}

bool bind_tuple_call(const FunctionDescription& d, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> slots) {
  const Py_ssize_t nargs = PyTuple_Size(args);
  if (nargs < 0) return false;
  if (!place_positional(d, nargs, slots)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GetItem(args, i);
  // The dictionary's own order is the order the keywords were passed in.
  std::vector<std::pair<PyObject*, PyObject*>> keywords;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.emplace_back(key, value);
  }
  return bind(
      d, nargs, static_cast<Py_ssize_t>(keywords.size()),
      [&](Py_ssize_t i) { return keywords[static_cast<size_t>(i)]; }, slots);
}

void note_conversion_failure(const char* parameter) {
  add_note_to_pending(std::string("while processing '") + parameter + "'");
}

PyObject* internal_error_type() {
  // Created once under the interpreter lock and never freed.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("brisklet.InternalError", kInternalErrorDoc,
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_error(const Error& error) {
  PyObject* type = nullptr;
  switch (error.kind) {
    case ErrorKind::kInvalidInterval:
    case ErrorKind::kInvalidCron:
    case ErrorKind::kInvalidValue:
      type = PyExc_ValueError;
      break;
    case ErrorKind::kAlreadyRunning:
    case ErrorKind::kThreadStartFailed:
      type = PyExc_RuntimeError;
      break;
    case ErrorKind::kNoSuchJob:
      type = PyExc_KeyError;
      break;
    case ErrorKind::kInternal:
      type = internal_error_type();
      if (type == nullptr) return;  // its creation failure is what we raise
      break;
  }
  PyRef message = new_str(error.message);
  if (!message) return;
  // A str value (never a tuple) becomes the exception's single argument.
  PyErr_SetObject(type, message.get());
  if (!error.detail.empty()) add_note_to_pending(error.detail);
}

}  // namespace brisklet
