/*
 * Defines the Python Scheduler type from a slot spec. Its tp_new binds and checks max_workers,
 * builds the shared core and stop control, then allocates the instance and constructs those C++
 * members in place. Its tp_dealloc destroys them by hand, frees the memory and drops the
 * instance's reference to its heap type. The type object is created on first request and cached
 * for the life of the process.
 */
#include "module/scheduler.h"

#include <new>
#include <optional>
#include <utility>

#include "module/binding.h"
#include "module/convert.h"
#include "module/text.h"

namespace brisklet {
namespace {

constexpr uint64_t kDefaultMaxWorkers = 4;

const char kSchedulerDoc[] = "Scheduler(max_workers=...)\n--\n\n";

constexpr const char* kNewParameters[] = {"max_workers"};
constexpr FunctionDescription kNew{.class_name = "Scheduler",
                                   .function_name = "__new__",
                                   .positional = kNewParameters};

SchedulerObject* as_scheduler(PyObject* self) {
  return reinterpret_cast<SchedulerObject*>(self);
}

// max_workers may be passed by position or by keyword. When it is omitted it is 4, and zero is
// refused with ValueError.
PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python_entry([&]() -> PyRef {
    PyObject* slots[1];
    if (!bind_tuple_call(kNew, args, kwargs, slots)) return {};
    uint64_t max_workers = kDefaultMaxWorkers;
    if (slots[0] != nullptr) {
      std::optional<uint64_t> converted = convert_u64(slots[0], "max_workers");
      if (!converted) return {};
      max_workers = *converted;
    }
    if (max_workers == 0) {
      raise_error({ErrorKind::kInvalidValue,
                   "max_workers must be at least 1; a scheduler with no workers never "
                   "runs anything"});
      return {};
    }
    SchedulerCore core{std::make_shared<JobRegistry>(),
                       std::make_shared<InFlightTable>(),
                       std::make_shared<ExecutionCounter>()};
    auto control = std::make_shared<SchedulerControl>();
    // The allocator comes from the type's own slot rather than from a fixed function.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef self = PyRef::steal(alloc(type, 0));
    if (!self) return {};  // the core is released on the way out
    SchedulerObject* object = as_scheduler(self.get());
    // Placement new is needed because tp_alloc returns raw memory on which no C++ constructor has
    // run.
    new (&object->core) SchedulerCore(std::move(core));
    new (&object->control) std::shared_ptr<SchedulerControl>(std::move(control));
    object->max_workers = max_workers;
    return self;
  });
}

void scheduler_dealloc(PyObject* self) {
  SchedulerObject* object = as_scheduler(self);
  PyTypeObject* type = Py_TYPE(self);
  // tp_free runs no C++ destructors, so the members are destroyed here first. The type was read
  // before this point because self is freed below.
  object->control.~shared_ptr();
  object->core.~SchedulerCore();
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  // An instance of a heap type holds a reference to that type, so the reference is dropped once
  // the memory is released.
  Py_DecRef(reinterpret_cast<PyObject*>(type));
  // If this was the registry's last holder, its callables are queued now.
  drain_deferred_releases();
}

PyType_Slot scheduler_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(scheduler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scheduler_dealloc)},
    {Py_tp_doc, const_cast<char*>(kSchedulerDoc)},
    {0, nullptr},
};

PyType_Spec scheduler_spec = {
    "brisklet.Scheduler", sizeof(SchedulerObject), 0,
    Py_TPFLAGS_DEFAULT,   scheduler_slots,
};

}  // namespace

PyTypeObject* scheduler_type() {
  static PyObject* type = nullptr;  // created once per process, never freed
  // A failed creation leaves type null, so the next call tries again.
  if (type == nullptr) type = PyType_FromSpec(&scheduler_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace brisklet
