// Outcome events on their way to a scheduler's listeners. The registry
// hands each batch of events to the scheduler's EventQueue (an OutcomeSink)
// with no lock of its own held; the queue keeps them until the scheduler's
// "brisklet-events" thread (brisklet._events, a Python daemon thread) takes
// them with brisklet._next_events, waiting for them with the interpreter
// lock released, and calls each listener. So a slow listener delays only
// the events behind it, never a job's start, and the bookings never wait
// for the interpreter lock.
//
// Locks: the queue's mutex is taken alone and never held while Python runs
// (docs/locks.md).
#pragma once

#include <Python.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/mutex.h"
#include "python/py_ref.h"
#include "registry/registry.h"

namespace brisklet {

class EventQueue final : public OutcomeSink {
 public:
  // Any thread, with or without the interpreter lock.
  void deliver(std::vector<OutcomeEvent> events) override EXCLUDES(mutex_);
  // Ends the delivery thread's wait for good; later events are dropped.
  void close() EXCLUDES(mutex_);
  // Waits (call without the interpreter lock) up to `limit` for events:
  // what is queued, an empty list when the wait ran out, nothing once closed.
  std::optional<std::vector<OutcomeEvent>> take(Duration limit) EXCLUDES(mutex_);

 private:
  Mutex mutex_;  // taken alone
  CondVar ready_;
  std::deque<OutcomeEvent> pending_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

// A capsule holding a reference to `queue`, for brisklet._events.
PyRef event_queue_capsule(const std::shared_ptr<EventQueue>& queue);

// brisklet._next_events, for the module's method table.
extern PyMethodDef kListenerMethods[];

}  // namespace brisklet
