/*
 * Defines the hidden _JobTable type: a garbage-collected Python object wrapping a shared
 * JobRegistry. Its traversal reports each registered PyCallback's callable, loop, args and kwargs
 * to the cyclic collector, and clearing it removes every job. new_job_table allocates a zeroed
 * instance through the lazily made heap type and placement-constructs the shared_ptr in it.
 * table_dealloc destroys that shared_ptr by hand before freeing the memory.
 */
#include "python/job_table.h"

#include <new>
#include <utility>
#include <vector>

#include "python/callback.h"
#include "python/heap_type.h"

namespace brisklet {
namespace {

struct JobTableObject {
  PyObject ob_base;
  std::shared_ptr<JobRegistry> registry;  // constructed in place after tp_alloc
};

JobTableObject* as_table(PyObject* self) {
  return reinterpret_cast<JobTableObject*>(self);
}

// The heap type is visited first, as instances of heap types must report it. After the first
// nonzero visit result the remaining callbacks are still iterated but no longer visited, and that
// result is returned.
int table_traverse(PyObject* self, visitproc visit, void* arg) {
  if (int rc = visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), arg)) return rc;
  const std::shared_ptr<JobRegistry>& registry = as_table(self)->registry;
  if (!registry) return 0;
  int rc = 0;
  registry->visit_callbacks([&](Callback& callback) {
    // Every callback of a scheduler made from Python is a PyCallback.
    const auto& py = static_cast<const PyCallback&>(callback);
    if (rc == 0) rc = visit(py.callable(), arg);
    if (rc == 0 && py.loop() != nullptr) rc = visit(py.loop(), arg);
    if (rc == 0 && py.args() != nullptr) rc = visit(py.args(), arg);
    if (rc == 0 && py.kwargs() != nullptr) rc = visit(py.kwargs(), arg);
  });
  return rc;
}

int table_clear(PyObject* self) {
  const std::shared_ptr<JobRegistry>& registry = as_table(self)->registry;
  if (registry) {
    // Dropped after the registry mutex, with the interpreter lock held: the
    // references go at once, which is what breaks the cycle.
    std::vector<std::shared_ptr<Callback>> callbacks = registry->remove_all();
    callbacks.clear();
    drain_deferred_releases();
  }
  return 0;
}

// Untracked before the registry is destroyed, so the collector never traverses a half-destroyed
// table. Deferred releases are drained only after the memory is freed.
void table_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  as_table(self)->registry.~shared_ptr();
  free_instance(self);
  drain_deferred_releases();
}

PyType_Slot table_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(table_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(table_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {0, nullptr},
};

PyType_Spec table_definition = {
    "brisklet._JobTable",
    sizeof(JobTableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    table_slots,
};

PyTypeObject* job_table_type() {
  static PyObject* type = nullptr;  // guarded by the interpreter lock
  return type_once(table_definition, type);
}

}  // namespace

// Returns null if the type cannot be made or allocation fails. Until the placement new runs, the
// registry field is raw zeroed memory and must not be used.
PyRef new_job_table(std::shared_ptr<JobRegistry> registry) {
  PyRef self = new_instance(job_table_type());
  if (!self) return {};
  new (&as_table(self.get())->registry)
      std::shared_ptr<JobRegistry>(std::move(registry));
  return self;
}

}  // namespace brisklet
