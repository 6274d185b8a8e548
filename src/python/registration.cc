#include "python/registration.h"

#include <memory>
#include <optional>
#include <utility>

#include "python/binding.h"
#include "python/callback.h"
#include "python/text.h"

namespace brisklet {

std::string job_name(PyObject* callable) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(callable, "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    // A name with lone surrogates keeps its readable part (U+FFFD for each
    // invalid byte) rather than falling back to "job".
    if (std::optional<std::string> text = utf8_replacing(name.get())) return *text;
  }
  PyErr_Clear();
  return "job";
}

PyRef register_job(const SchedulerCore& core, const Schedule& schedule,
                   const JobOptions& options, PyObject* callable) {
  std::string name = job_name(callable);
  Result<Job> job = make_job(std::move(name), schedule, options);
  if (!job) {
    raise_error(job.error());
    return {};
  }
  // If the insert fails, the callback's reference goes to the deferred queue
  // and is released when this call leaves the binding layer.
  auto callback = std::make_shared<PyCallback>(PyRef::borrow(callable));
  Result<std::string> id =
      core.registry->insert(std::move(job).value(), std::move(callback));
  if (!id) {
    raise_error(id.error());
    return {};
  }
  return new_str(id.value());
}

}  // namespace brisklet
