#include "python/cluster_admission.h"

#include <string>
#include <utility>

#include "python/callback.h"
#include "python/lifetime.h"
#include "python/loop_context.h"
#include "python/worker_thread.h"

namespace brisklet {
namespace {

// The cluster side of the execution the calling worker runs: whether it has
// claimed its tick, and the running lease it holds. A worker runs one
// execution at a time; trivially destructible, so safe on threads that
// outlive static destruction.
struct ClusterExecution {
  const PyCallback* callback = nullptr;
  bool claimed = false;
  PyObject* lease = nullptr;  // strong
};
thread_local ClusterExecution cluster_execution;

// Claim the tick (once per execution), then take one of the job's
// max_instances running leases. A failing store call is a failed attempt
// (reported like a job's failure), retried as configured.
Admission admit_with_lock(const PyCallback& callback, const Attempt& attempt,
                          PyObject* coordinator) {
  ClusterExecution& execution = cluster_execution;
  const std::string& key = *callback.key();
  const auto failed = [&] {
    return Admission{Admission::Kind::kFailed, capture_failure(callback, attempt)};
  };
  if (attempt.tick && !execution.claimed) {
    PyRef won = PyRef::steal(PyObject_CallMethod(
        coordinator, "claim", "s#L", key.data(), static_cast<Py_ssize_t>(key.size()),
        static_cast<long long>(*attempt.tick)));
    if (!won) return failed();
    const int truth = PyObject_IsTrue(won.get());
    if (truth < 0) return failed();
    if (truth == 0) return Admission{Admission::Kind::kClaimedElsewhere, {}};
    execution.claimed = true;
  }
  PyRef lease = PyRef::steal(
      PyObject_CallMethod(coordinator, "acquire", "s#I", key.data(),
                          static_cast<Py_ssize_t>(key.size()), attempt.max_instances));
  if (!lease) return failed();
  if (lease.get() == Py_None) return Admission{Admission::Kind::kCoalesced, {}};
  execution.lease = lease.release();
  return Admission::run();
}

PyObject* current_coordinator() {
  LoopContext* context = current_loop_context();
  return context != nullptr ? context->coordinator() : nullptr;
}

}  // namespace

Admission PyCallback::admit(const Attempt& attempt) {
  if (!key_) return Admission::run();
  PyObject* coordinator = current_coordinator();
  if (coordinator == nullptr) return Admission::run();
  ClusterExecution& execution = cluster_execution;
  if (attempt.number == 1 || execution.callback != this) {
    execution = ClusterExecution{this, false, nullptr};
  }
  if (!worker_holds_interpreter() || interpreter_exiting()) {
    return Admission{Admission::Kind::kFailed, kInterpreterExitingMessage};
  }
  return admit_with_lock(*this, attempt, coordinator);
}

void PyCallback::finish(const Attempt& /*attempt*/) {
  PyRef lease = take_admitted_lease();
  cluster_execution = ClusterExecution{};
  if (!lease) return;
  // Without the interpreter (exiting) the lease simply expires.
  if (!worker_holds_interpreter()) return defer_release(lease.release());
  release_cluster_lease(current_coordinator(), std::move(lease));
}

PyRef take_admitted_lease() noexcept {
  return PyRef::steal(std::exchange(cluster_execution.lease, nullptr));
}

void release_cluster_lease(PyObject* coordinator, PyRef lease) noexcept {
  if (!lease || coordinator == nullptr) return;
  SavedError saved;
  PyRef released =
      PyRef::steal(PyObject_CallMethod(coordinator, "release", "O", lease.get()));
  // A store that cannot be reached now lets the lease expire instead.
  PyErr_Clear();
}

}  // namespace brisklet
