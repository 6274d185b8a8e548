// The dispatch queue of one running loop: an unbounded first-in-first-out
// queue of Dispatch records from the loop to its workers. The loop owns the
// single DispatchSender; all workers of the loop share one DispatchReceiver
// (std::shared_ptr). When the last holder of the receiver lets go, the queue
// has no receiver left and send() fails.
//
// How workers take records: a worker waits (wait_for_work) until records are
// queued and no other worker is already on its way to them; it then takes
// the interpreter lock and takes the records one by one (try_receive) while
// it holds it. A record is therefore never held by a worker that still
// waits for the lock while another one, holding it, could run it; and at
// most one idle worker at a time sets out for the lock, instead of every
// idle worker queueing for it. Once the worker on its way takes its first
// record (or stands down), the next one may set out for what is left, so a
// long job never holds up the records behind it.
//
// Locks (docs/locks.md): the receiver mutex, then the queue mutex inside it
// (wait_for_work, receive); the sender, try_receive() and stand_down() take
// the queue mutex alone. Neither is held together with any other brisklet
// mutex, and no Python is called; try_receive() and stand_down() may be
// called with the interpreter lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/time.h"

namespace brisklet {

struct Dispatch {
  std::string job_id;
  uint64_t execution_id = 0;
  // When the loop stops waiting on the execution (pass start + timeout);
  // absent without a timeout. An awaitable is cancelled there.
  std::optional<Instant> deadline;
  // The Unix seconds of the tick, when it lies on a wall-clock grid.
  std::optional<int64_t> tick;
};

class DispatchSender;
class DispatchReceiver;

namespace dispatch_detail {
struct Channel;
}

// Told, on the thread that let go of the last receiver and with no lock
// held, of the records queued then that no receiver will ever take.
using StrandedRecords = std::function<void(std::vector<Dispatch>)>;

// A new open queue: its sending end and its shared receiving end.
std::pair<DispatchSender, std::shared_ptr<DispatchReceiver>> make_dispatch_queue(
    StrandedRecords on_stranded = {});

class DispatchSender {
 public:
  DispatchSender(DispatchSender&&) noexcept = default;
  DispatchSender& operator=(DispatchSender&&) noexcept;
  DispatchSender(const DispatchSender&) = delete;
  DispatchSender& operator=(const DispatchSender&) = delete;
  // Closes the queue.
  ~DispatchSender();

  // Queues the record and wakes a waiting receiver. Returns false, leaving
  // `record` untouched, only when no receiver is left. Fails after close().
  [[nodiscard]] bool send(Dispatch&& record);
  // Queues all of `records` in order under one hold of the queue mutex and
  // with one wake-up; empties `records`. Returns false, leaving `records`
  // untouched, only when no receiver is left (or after close()).
  [[nodiscard]] bool send_all(std::vector<Dispatch>& records);
  // Receivers still get every record queued so far; after that their
  // receive() reports the queue closed.
  void close();
  // Records still queued that no receiver will ever take because every
  // receiver is gone; empty while a receiver exists.
  std::vector<Dispatch> take_unreceived();
  // In a child made by fork(): lets go of the queue without touching its
  // mutex, which a thread that stayed in the parent may hold.
  void abandon_in_forked_child() { channel_.reset(); }

 private:
  friend std::pair<DispatchSender, std::shared_ptr<DispatchReceiver>>
      make_dispatch_queue(StrandedRecords);
  explicit DispatchSender(std::shared_ptr<dispatch_detail::Channel> channel);

  std::shared_ptr<dispatch_detail::Channel> channel_;  // null once moved from
};

class DispatchReceiver {
 public:
  // Leaves the queue without a receiver; records still queued go to the
  // queue's StrandedRecords, if it has one.
  ~DispatchReceiver();
  DispatchReceiver(const DispatchReceiver&) = delete;
  DispatchReceiver& operator=(const DispatchReceiver&) = delete;

  // Blocks until records are queued and no other worker is on its way to
  // them (the caller, `me`, then is: true), or until the queue is closed and
  // empty (false). Runs on a worker, without the interpreter lock and
  // without any other mutex held.
  bool wait_for_work(const void* me);
  // The next queued record, if there is one now; never waits. Ends `me`
  // being on its way, if it was. Any worker, with or without the
  // interpreter lock, with no other mutex held.
  std::optional<Dispatch> try_receive(const void* me = nullptr);
  // Ends `me` being on its way without taking anything.
  void stand_down(const void* me);
  // wait_for_work, then try_receive: the next record, or nothing once the
  // queue is closed and empty.
  std::optional<Dispatch> receive();

 private:
  friend std::pair<DispatchSender, std::shared_ptr<DispatchReceiver>>
      make_dispatch_queue(StrandedRecords);
  explicit DispatchReceiver(std::shared_ptr<dispatch_detail::Channel> channel);

  const std::shared_ptr<dispatch_detail::Channel> channel_;
};

}  // namespace brisklet
