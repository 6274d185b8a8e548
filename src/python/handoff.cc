#include "python/handoff.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor/retry.h"
#include "executor/worker.h"
#include "python/loop_context.h"
#include "python/text.h"
#include "python/worker_thread.h"

namespace brisklet {
namespace {

constexpr const char kCapsuleName[] = "brisklet.execution";

// Booked for an execution whose loop let go of it without a word (its task
// destroyed with the loop, say): the job must not stay running for ever.
constexpr const char kDroppedMessage[] =
    "the event loop this job ran on dropped it before it finished";

// What brisklet._aio passes to _settle as `kind`.
enum SettleKind : long {
  kSettleSucceeded = 0,
  kSettleFailed = 1,
  kSettleTimedOut = 2,
  kSettleStopped = 3,
  kSettleFailedFinal = 4,
};

// One execution that a worker handed to an event loop, from the hand-off to
// its booking. Owned by its capsule, which the loop's _Run holds; created
// and destroyed with the interpreter lock held.
struct HandedOff {
  HandedOff(std::shared_ptr<LoopContext> context_,
            std::shared_ptr<const PyCallback> callback_, const Attempt& attempt_)
      : context(std::move(context_)),
        callback(std::move(callback_)),
        job_id(attempt_.job_id),
        attempt(attempt_) {
    attempt.job_id = job_id;  // the worker's view dies with its batch
  }
  ~HandedOff() {
    if (!settled) book(ExecutionOutcome::failure(kDroppedMessage));
  }
  HandedOff(const HandedOff&) = delete;
  HandedOff& operator=(const HandedOff&) = delete;

  void book(const ExecutionOutcome& outcome) {
    settled = true;
    const ExecutorShared& shared = context->shared();
    // The coroutine kept the execution's running lease until now.
    if (attempt.lease && shared.claims) {
      shared.claims->release(std::move(*attempt.lease));
      attempt.lease.reset();
    }
    ExecutionOutcome counted = outcome;
    counted.attempts = attempt.number;
    record_outcome(*shared.registry, *shared.in_flight, attempt.execution_id, counted,
                   &timeout_reporter());
    // A timeout just booked is reported now: this thread holds the lock.
    drain_deferred_reports();
  }

  const std::shared_ptr<LoopContext> context;
  const std::shared_ptr<const PyCallback> callback;
  const std::string job_id;
  Attempt attempt;
  std::string last_failure;
  bool settled = false;
};

void destroy_capsule(PyObject* capsule) {
  delete static_cast<HandedOff*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

HandedOff* from_capsule(PyObject* capsule) {
  return static_cast<HandedOff*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// An awaitable that will never run: a coroutine is closed, so that Python
// does not warn that it was never awaited.
void discard(PyObject* awaitable) {
  PyRef args = PyRef::steal(PyTuple_Pack(1, awaitable));
  PyRef done = args ? call_helper("_aio", "_discard", args.get()) : PyRef();
  PyErr_Clear();
}

// Seconds left until the execution's deadline, or None.
PyRef seconds_left(const Attempt& attempt) {
  if (!attempt.deadline || attempt.clock == nullptr) return PyRef::borrow(Py_None);
  const Instant now = attempt.clock->monotonic_now();
  const Duration left =
      now >= *attempt.deadline ? Duration{} : saturating_sub(*attempt.deadline, now);
  return PyRef::steal(PyFloat_FromDouble(static_cast<double>(left.secs) +
                                         static_cast<double>(left.nanos) / kNanosPerSecond));
}

struct Pending {
  PyRef loop;  // None: the dispatcher's own loop
  PyRef awaitable;
  PyRef capsule;
  PyRef left;
};

// The calling worker's queue, made on first use and freed by the worker as it
// ends (release_handoff_queue); a plain pointer so that no destructor runs
// without the interpreter lock.
thread_local std::vector<Pending>* queue = nullptr;

std::vector<Pending>& worker_queue() {
  if (queue == nullptr) queue = new std::vector<Pending>();
  return *queue;
}

// Books `execution` with the pending exception as its failure.
PyObject* fail_with_pending(HandedOff& ex, bool final) {
  Attempt shown = ex.attempt;
  if (final) shown.of = shown.number;  // reported as the last attempt
  std::string text = capture_failure(*ex.callback, shown);
  if (!final && ex.attempt.number < ex.attempt.of &&
      !ex.context->shared().control->stop_requested()) {
    const uint32_t failed = ex.attempt.number;
    const Duration wait = retry_wait(
        ex.attempt.retry_backoff, failed,
        retry_jitter_fraction(process_retry_seed(), ex.attempt.execution_id, failed));
    ex.attempt.number = failed + 1;
    ex.last_failure = std::move(text);
    return PyFloat_FromDouble(static_cast<double>(wait.secs) +
                              static_cast<double>(wait.nanos) / kNanosPerSecond);
  }
  ex.book(ExecutionOutcome::failure(std::move(text)));
  Py_RETURN_NONE;
}

// brisklet._settle(execution, kind, detail): how the attempt on the loop
// ended. `detail` is the exception (kSettleFailed, kSettleFailedFinal), the
// failure text or None (kSettleStopped: None keeps the last failure), else
// ignored. Answers the seconds to wait before the next attempt when one
// follows, else None once the execution is booked.
PyObject* settle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "_settle() takes 3 arguments");
    return nullptr;
  }
  HandedOff* ex = from_capsule(args[0]);
  if (ex == nullptr) return nullptr;
  const long kind = PyLong_AsLong(args[1]);
  if (kind == -1 && PyErr_Occurred()) return nullptr;
  PyObject* detail = args[2];
  if (ex->settled) Py_RETURN_NONE;
  switch (kind) {
    case kSettleSucceeded:
      ex->book(ExecutionOutcome::success());
      Py_RETURN_NONE;
    case kSettleFailed:
    case kSettleFailedFinal: {
      if (!PyExceptionInstance_Check(detail)) break;
      raise_exception(PyRef::borrow(detail));
      return fail_with_pending(*ex, kind == kSettleFailedFinal);
    }
    case kSettleTimedOut:
      ex->book(ExecutionOutcome::of(ExecutionOutcome::Kind::kTimedOut));
      Py_RETURN_NONE;
    case kSettleStopped: {
      std::string text = ex->last_failure;
      if (detail != Py_None) {
        std::optional<std::string> given = utf8_replacing(detail);
        if (!given) return nullptr;
        text = *std::move(given);
      }
      ex->book(ExecutionOutcome::failure(std::move(text)));
      Py_RETURN_NONE;
    }
    default:
      break;
  }
  PyErr_SetString(PyExc_ValueError, "_settle(): unexpected outcome");
  return nullptr;
}

// brisklet._call_again(execution): the next attempt's call of the job, on the
// loop. Answers the awaitable it returned, None for any other value, or
// raises what the call raised.
PyObject* call_again(PyObject*, PyObject* capsule) {
  HandedOff* ex = from_capsule(capsule);
  if (ex == nullptr) return nullptr;
  PyRef value = PyRef::steal(ex->callback->call());
  if (!value) return nullptr;
  if (is_awaitable(value.get())) return value.release();
  Py_RETURN_NONE;
}

// brisklet._execution_id(execution): the execution's id, as the in-flight
// table knows it.
PyObject* execution_id(PyObject*, PyObject* capsule) {
  HandedOff* ex = from_capsule(capsule);
  if (ex == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(ex->attempt.execution_id);
}

}  // namespace

PyMethodDef kHandoffMethods[] = {
    {"_settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(settle)),
     METH_FASTCALL, nullptr},
    {"_call_again", call_again, METH_O, nullptr},
    {"_execution_id", execution_id, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

AttemptResult hand_off(const PyCallback& callback, const Attempt& attempt,
                       PyRef awaitable) {
  LoopContext* current = current_loop_context();
  std::shared_ptr<LoopContext> context =
      current != nullptr ? current->shared_from_this() : nullptr;
  PyObject* loop = callback.loop();
  if (context == nullptr || (loop != nullptr && callback.loop_left_in_parent())) {
    discard(awaitable.get());
    PyErr_SetString(PyExc_RuntimeError,
                    context == nullptr
                        ? "brisklet has no event loop for this job's coroutine here"
                        : "the event loop this job runs on was left behind in the "
                          "parent process when this process was forked");
    return AttemptResult::failed(capture_failure(callback, attempt));
  }
  if (loop == nullptr) loop = context->app_loop();
  auto ex = std::make_unique<HandedOff>(context, callback.shared_from_this(), attempt);
  PyRef left = seconds_left(attempt);
  PyRef capsule =
      left ? PyRef::steal(PyCapsule_New(ex.get(), kCapsuleName, destroy_capsule))
           : PyRef();
  if (!capsule) {
    ex->settled = true;  // the worker books this attempt's failure
    discard(awaitable.get());
    return AttemptResult::failed(capture_failure(callback, attempt));
  }
  (void)ex.release();  // the capsule's now
  worker_queue().push_back(Pending{PyRef::borrow(loop != nullptr ? loop : Py_None),
                                   std::move(awaitable), std::move(capsule),
                                   std::move(left)});
  return AttemptResult::taken_over();
}

bool handoffs_pending() noexcept { return queue != nullptr && !queue->empty(); }

void flush_handoffs(LoopContext& context) noexcept {
  if (!handoffs_pending()) return;
  std::vector<Pending> items;
  items.swap(*queue);
  SavedError saved;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; list && i < items.size(); ++i) {
    const Pending& p = items[i];
    PyObject* item = PyTuple_Pack(4, p.loop.get(), p.awaitable.get(), p.capsule.get(),
                                  p.left.get());
    if (item == nullptr) {
      list.reset();
      break;
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  PyRef dispatcher = list ? context.dispatcher() : PyRef();
  PyRef done = dispatcher ? PyRef::steal(PyObject_CallMethod(dispatcher.get(), "submit",
                                                             "O", list.get()))
                          : PyRef();
  if (done) return;
  // Only a broken install gets here: no execution may stay running.
  std::string text = kWorkerFailureMessage;
  text += ": could not hand the coroutine to its event loop";
  PyErr_Clear();
  for (Pending& p : items) {
    if (HandedOff* ex = from_capsule(p.capsule.get()); ex != nullptr && !ex->settled) {
      discard(p.awaitable.get());
      ex->book(ExecutionOutcome::failure(text));
    }
    PyErr_Clear();
  }
}

void release_handoff_queue() noexcept {
  std::vector<Pending>* q = std::exchange(queue, nullptr);
  delete q;  // empty: flushed by every batch
}

}  // namespace brisklet
