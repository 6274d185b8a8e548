/*
 * Defines the JobDecorator heap type. When an instance is called with a function, it registers
 * that function as a job from its stored fields and returns the function unchanged. Instances are
 * made only by new_decorator, which constructs the C++ members in place in the memory the
 * allocator gives. Dealloc destroys those members by hand, and traverse reports the Python objects
 * they hold to the garbage collector.
 */
#include "python/decorator.h"

#include <new>
#include <utility>

#include "python/binding.h"
#include "python/heap_type.h"
#include "python/registration.h"

namespace brisklet {
namespace {

// ob_base comes first so that a PyObject* to an instance can be cast to DecoratorObject*.
struct DecoratorObject {
  PyObject ob_base;
  DecoratorFields fields;  // constructed in place after tp_alloc
  PyRef jobs;              // the scheduler's job table; constructed in place
};

const char kDecoratorDoc[] =
    "Returned by `every()`/`cron()` when called without a `callback`, i.e.\n"
    "when used as a decorator (`@scheduler.every(\"5s\")` or\n"
    "`@scheduler.cron(\"0 * * * *\")`). Python applies a decorator by calling it\n"
    "with the decorated function, which is exactly what `__call__` here does:\n"
    "register the job, then hand the original function back unchanged so it\n"
    "keeps working as a normal, directly-callable function.";

constexpr const char* kCallParameters[] = {"callback"};
constexpr FunctionDescription kCall{
    .class_name = "JobDecorator",
    .function_name = "__call__",
    .positional = kCallParameters,
    .required = 1,
};

PyObject* decorator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return python_entry([&]() -> PyRef {
    // bind_tuple_call fills slots[0] with the bound callback, borrowed from the call's arguments.
    PyObject* slots[1];
    if (!bind_tuple_call(kCall, args, kwargs, slots)) return {};
    const DecoratorFields& fields = reinterpret_cast<DecoratorObject*>(self)->fields;
    PyObject* callback = slots[0];
    // Each call registers another job from the same unchanging fields, so one decorator can
    // decorate several functions.
    if (!register_job(fields.core, fields.schedule, fields.options, callback,
                      fields.naming, share(fields.arguments)))
      return {};
    return PyRef::borrow(callback);  // the very object, not a wrapper
  });
}

int decorator_traverse(PyObject* self, visitproc visit, void* arg) {
  // A heap-type instance holds a reference to its type, so it must visit the type too.
  if (int rc = visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), arg)) return rc;
  const auto* object = reinterpret_cast<DecoratorObject*>(self);
  for (PyObject* held : {object->fields.arguments.args.get(),
                         object->fields.arguments.kwargs.get(), object->jobs.get()}) {
    // The arguments and the job table may be null, and visit must not be given null.
    if (held != nullptr) {
      if (int rc = visit(held, arg)) return rc;
    }
  }
  return 0;
}

void decorator_dealloc(PyObject* self) {
  // Untracked first so the collector never traverses members while they are being destroyed.
  PyObject_GC_UnTrack(self);
  auto* object = reinterpret_cast<DecoratorObject*>(self);
  // These explicit destructor calls pair with the placement new in new_decorator.
  object->fields.~DecoratorFields();
  object->jobs.~PyRef();
  free_instance(self);
  // Dropping the last reference to the core may have queued callables.
  drain_deferred_releases();
}

PyType_Slot decorator_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(decorator_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decorator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(decorator_traverse)},
    {Py_tp_doc, const_cast<char*>(kDecoratorDoc)},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION keeps Python code from calling JobDecorator() directly. HAVE_GC requires
// the traverse slot above.
PyType_Spec decorator_definition = {
    "brisklet.JobDecorator",
    sizeof(DecoratorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    decorator_slots,
};

}  // namespace

PyTypeObject* decorator_type() {
  // Created once through type_once and cached here; it is read and written only under the
  // interpreter lock.
  static PyObject* type = nullptr;  // guarded by the interpreter lock
  return type_once(decorator_definition, type);
}

PyRef new_decorator(DecoratorFields fields, PyObject* jobs) {
  PyRef self = new_instance(decorator_type());
  if (!self) return {};
  auto* object = reinterpret_cast<DecoratorObject*>(self.get());
  // Both members are built right after allocation, with no failure path before the instance is
  // returned, so dealloc always finds them constructed. PyRef::borrow gives the instance its own
  // new reference to the job table.
  new (&object->fields) DecoratorFields(std::move(fields));
  new (&object->jobs) PyRef(PyRef::borrow(jobs));
  return self;
}

}  // namespace brisklet
