/*
 * Carries outcome events from brisklet's threads to a Python delivery thread. Producers call
 * EventQueue::deliver, and the Python side loops on brisklet._next_events. That call waits up to
 * half a second with the interpreter lock released and turns each event into a dict.
 * brisklet._close_events closes the queue and discards what is pending, so every later take
 * answers None. Python holds the queue as a capsule wrapping a heap-allocated shared_ptr, which
 * the capsule's destructor deletes.
 */
#include "python/listeners.h"

#include <utility>

#include "python/text.h"

namespace brisklet {
namespace {

constexpr const char kCapsuleName[] = "brisklet.events";

// How long one wait of the delivery thread lasts before it looks again: it
// then runs Python briefly, which lets the interpreter stop it at exit.
constexpr Duration kLongestWait = Duration::millis(500);

void destroy_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<EventQueue>*>(
      PyCapsule_GetPointer(capsule, kCapsuleName));
}

// Converts a Duration to float seconds, for example 2 secs and 500000000 nanos give 2.5.
PyRef seconds(Duration d) {
  return PyRef::steal(PyFloat_FromDouble(static_cast<double>(d.secs) +
                                         static_cast<double>(d.nanos) / kNanosPerSecond));
}

// The dict a listener gets; null with an exception set on failure.
PyRef event_dict(const OutcomeEvent& e) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  // A null value makes put fail, so any failed conversion stops the chain and event_dict returns
  // null with the exception set. PyDict_SetItemString does not steal, so value's reference is
  // released when put returns.
  const auto put = [&](const char* key, PyRef value) {
    return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
  };
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? new_str(*text) : PyRef::borrow(Py_None);
  };
  const bool ok =
      put("event", PyRef::steal(PyUnicode_FromString(event_name(e.kind)))) &&
      put("job_id", new_str(e.job_id)) && put("name", new_str(e.name)) &&
      put("tick", PyRef::steal(PyFloat_FromDouble(e.tick))) &&
      put("attempts", e.attempts ? PyRef::steal(PyLong_FromUnsignedLong(*e.attempts))
                                 : PyRef::borrow(Py_None)) &&
      put("duration", e.duration ? seconds(*e.duration) : PyRef::borrow(Py_None)) &&
      put("error", optional_text(e.error));
  if (!ok) return {};
  return dict;
}

// brisklet._next_events(queue): the next events as a list of dicts (empty
// when none came for a while), or None once the queue is closed.
PyObject* next_events(PyObject*, PyObject* capsule) {
  auto* held = static_cast<std::shared_ptr<EventQueue>*>(
      PyCapsule_GetPointer(capsule, kCapsuleName));
  if (held == nullptr) return nullptr;
  // Copied so the queue stays alive while the interpreter lock is released, even if the capsule is
  // destroyed meanwhile.
  std::shared_ptr<EventQueue> queue = *held;
  std::optional<std::vector<OutcomeEvent>> events;
  // Waits without the interpreter lock so other threads keep running; a timed-out wait yields an
  // empty list rather than None.
  Py_BEGIN_ALLOW_THREADS events = queue->take(kLongestWait);
  Py_END_ALLOW_THREADS if (!events) Py_RETURN_NONE;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(events->size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < events->size(); ++i) {
    PyRef dict = event_dict((*events)[i]);
    if (!dict) return nullptr;
    // PyList_SetItem steals the dict, hence the release. On an early return, the partly filled
    // list is freed by its PyRef.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release());  // steals
  }
  return list.release();
}

// brisklet._close_events(queue): ends the delivery thread's waits.
PyObject* close_events(PyObject*, PyObject* capsule) {
  auto* held = static_cast<std::shared_ptr<EventQueue>*>(
      PyCapsule_GetPointer(capsule, kCapsuleName));
  if (held == nullptr) return nullptr;
  (*held)->close();
  Py_RETURN_NONE;
}

}  // namespace

// Events delivered after close are dropped. The notification is sent after the mutex is released.
void EventQueue::deliver(std::vector<OutcomeEvent> events) {
  {
    MutexLock lock(mutex_);
    if (closed_) return;
    for (OutcomeEvent& e : events) pending_.push_back(std::move(e));
  }
  ready_.notify_one();
}

void EventQueue::close() {
  {
    MutexLock lock(mutex_);
    closed_ = true;
    pending_.clear();
  }
  ready_.notify_all();
}

// Waits at most once, up to limit, so a spurious or timed-out wake returns whatever is pending,
// possibly nothing. Once closed, it answers nullopt whatever was pending.
std::optional<std::vector<OutcomeEvent>> EventQueue::take(Duration limit) {
  MutexLock lock(mutex_);
  if (pending_.empty() && !closed_) ready_.wait_for(mutex_, limit);
  if (closed_) return std::nullopt;
  std::vector<OutcomeEvent> out(std::make_move_iterator(pending_.begin()),
                                std::make_move_iterator(pending_.end()));
  pending_.clear();
  return out;
}

// If the capsule cannot be made, no destructor will ever run, so the heap shared_ptr is deleted
// here.
PyRef event_queue_capsule(const std::shared_ptr<EventQueue>& queue) {
  auto* held = new std::shared_ptr<EventQueue>(queue);
  PyRef capsule = PyRef::steal(PyCapsule_New(held, kCapsuleName, destroy_capsule));
  if (!capsule) delete held;
  return capsule;
}

PyMethodDef kListenerMethods[] = {
    {"_next_events", next_events, METH_O, nullptr},
    {"_close_events", close_events, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brisklet
