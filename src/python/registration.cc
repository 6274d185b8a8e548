#include "python/registration.h"

#include <memory>
#include <optional>
#include <utility>

#include "python/binding.h"
#include "python/callback.h"
#include "python/text.h"

namespace brisklet {

std::optional<std::string> job_name(PyObject* callable) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(callable, "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    // A name with lone surrogates keeps its readable part (U+FFFD for each
    // invalid byte) rather than falling back to "job".
    if (std::optional<std::string> text = utf8_replacing(name.get())) return *text;
  }
  if (!name && !PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
  PyErr_Clear();
  return "job";
}

PyRef running_event_loop() {
  // Once brisklet runs a loop of its own, the check of brisklet._aio keeps
  // that loop from being taken for the application's.
  PyRef aio_name = PyRef::steal(PyUnicode_FromString("brisklet._aio"));
  PyRef aio = aio_name ? PyRef::steal(PyImport_GetModule(aio_name.get())) : PyRef();
  if (aio) {
    PyRef loop =
        PyRef::steal(PyObject_CallMethod(aio.get(), "capturable_loop", nullptr));
    PyErr_Clear();
    return loop ? std::move(loop) : PyRef::borrow(Py_None);
  }
  PyErr_Clear();
  PyRef name = PyRef::steal(PyUnicode_FromString("asyncio"));
  PyRef asyncio = name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef();
  PyRef loop;
  if (asyncio) {
    PyRef events = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "events"));
    PyRef get =
        events ? PyRef::steal(PyObject_GetAttrString(events.get(), "_get_running_loop"))
               : PyRef();
    if (get) loop = PyRef::steal(PyObject_CallNoArgs(get.get()));
  }
  PyErr_Clear();
  return loop ? std::move(loop) : PyRef::borrow(Py_None);
}

bool check_cluster_key(const std::string& key) {
  if (!key.empty() && key.size() <= kMaxClusterKeyBytes) return true;
  PyErr_Format(PyExc_ValueError, "key must be a non-empty text of at most %zu bytes",
               kMaxClusterKeyBytes);
  return false;
}

namespace {

// A str attribute of `object` as text, or nothing (no exception left).
std::optional<std::string> text_attribute(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  std::optional<std::string> text;
  if (value && PyUnicode_Check(value.get())) text = utf8_replacing(value.get());
  PyErr_Clear();
  return text;
}

// "tasks.sync_orders (every 60s)": the same on every replica that runs the
// same code, whenever it registers. Nothing, with ValueError set, for a
// callable without a module and qualified name of its own (a partial, an
// instance with __call__).
std::optional<std::string> derived_cluster_key(PyObject* callable,
                                               const Schedule& schedule) {
  std::optional<std::string> module = text_attribute(callable, "__module__");
  std::optional<std::string> qualname = text_attribute(callable, "__qualname__");
  if (module && qualname)
    return *module + "." + *qualname + " (" + describe(schedule) + ")";
  PyRef shown = PyRef::steal(PyObject_Repr(callable));
  std::optional<std::string> text = shown ? utf8_replacing(shown.get()) : std::nullopt;
  PyErr_Clear();
  raise_error(
      {ErrorKind::kInvalidValue,
       "a cluster needs a stable key for each job, and " +
           text.value_or("this callable") +
           " has no module and qualified name to make one from: pass key='...'"});
  return std::nullopt;
}

}  // namespace

bool convert_call_arguments(PyObject* args, PyObject* kwargs, CallArguments& out) {
  if (args != nullptr) {
    if (!PyTuple_Check(args)) {
      PyErr_Format(PyExc_TypeError, "args must be a tuple, not '%s'",
                   type_qualname(args).c_str());
      note_conversion_failure("args");
      return false;
    }
    if (PyTuple_Size(args) > 0) out.args = PyRef::borrow(args);
  }
  if (kwargs != nullptr && kwargs != Py_None) {
    if (!PyDict_Check(kwargs)) {
      PyErr_Format(PyExc_TypeError, "kwargs must be a dict or None, not '%s'",
                   type_qualname(kwargs).c_str());
      note_conversion_failure("kwargs");
      return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "kwargs keys must be str, not '%s'",
                     type_qualname(key).c_str());
        note_conversion_failure("kwargs");
        return false;
      }
    }
    // The job's own copy: the caller may change its dict afterwards.
    if (PyDict_Size(kwargs) > 0) {
      out.kwargs = PyRef::steal(PyDict_Copy(kwargs));
      if (!out.kwargs) return false;
    }
  }
  return true;
}

CallArguments share(const CallArguments& from) {
  return CallArguments{PyRef::borrow(from.args.get()), PyRef::borrow(from.kwargs.get())};
}

PyRef register_job(const ExecutorShared& core, const Schedule& schedule,
                   const JobOptions& options, PyObject* callable,
                   const ClusterNaming& naming, CallArguments arguments) {
  std::optional<std::string> name = job_name(callable);
  if (!name) return {};
  std::optional<std::string> key;
  if (naming.clustered) {
    key = naming.key ? naming.key : derived_cluster_key(callable, schedule);
    if (!key) return {};
  }
  PyRef loop = running_event_loop();
  if (loop.get() == Py_None) loop.reset();
  Result<Job> job = make_job(*name, schedule, options);
  if (!job) {
    raise_error(job.error());
    return {};
  }
  job.value().key = key;
  // If the insert fails, the callback's reference goes to the deferred queue
  // and is released when this call leaves the binding layer.
  // Each job gets a dict of its own: one decorator may register many.
  if (arguments.kwargs) {
    arguments.kwargs = PyRef::steal(PyDict_Copy(arguments.kwargs.get()));
    if (!arguments.kwargs) return {};
  }
  auto callback = std::make_shared<PyCallback>(
      PyRef::borrow(callable), std::move(*name), std::move(loop), std::move(key),
      std::move(arguments.args), std::move(arguments.kwargs));
  Result<std::string> id =
      core.registry->insert(std::move(job).value(), std::move(callback));
  if (!id) {
    raise_error(id.error());
    return {};
  }
  return new_str(id.value());
}

}  // namespace brisklet
