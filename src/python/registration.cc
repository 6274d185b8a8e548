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

PyRef register_job(const SchedulerCore& core, const Schedule& schedule,
                   const JobOptions& options, PyObject* callable) {
  std::optional<std::string> name = job_name(callable);
  if (!name) return {};
  PyRef loop = running_event_loop();
  if (loop.get() == Py_None) loop.reset();
  Result<Job> job = make_job(*name, schedule, options);
  if (!job) {
    raise_error(job.error());
    return {};
  }
  // If the insert fails, the callback's reference goes to the deferred queue
  // and is released when this call leaves the binding layer.
  auto callback = std::make_shared<PyCallback>(PyRef::borrow(callable),
                                               std::move(*name), std::move(loop));
  Result<std::string> id =
      core.registry->insert(std::move(job).value(), std::move(callback));
  if (!id) {
    raise_error(id.error());
    return {};
  }
  return new_str(id.value());
}

}  // namespace brisklet
