// The dispatch queue of one running loop: an unbounded first-in-first-out
// queue of Dispatch records from the loop to its workers. The loop owns the
// single DispatchSender; all workers of the loop share one DispatchReceiver
// (std::shared_ptr). When the last holder of the receiver lets go, the queue
// has no receiver left and send() fails.
//
// How workers take records: a worker waits (wait_for_work) until records are
// queued, without taking any; it then takes the interpreter lock and takes
// the records one by one (try_receive) while it holds it. A record is
// therefore never held by a worker that still waits for the lock while
// another one, holding it, could run it, and a long job never holds up the
// records behind it: the other workers take them.
//
// Locks (docs/locks.md): the receiver mutex, then the queue mutex inside it
// (wait_for_work, receive); the sender and try_receive() take the queue
// mutex alone. Neither is held together with any other brisklet mutex, and
// no Python is called; try_receive() may be called with the interpreter lock
// held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/time.h"
#include "registry/callback.h"

namespace brisklet {

struct Dispatch {
  std::string job_id;
  uint64_t execution_id = 0;
  // When the loop stops waiting on the execution (pass start + timeout);
  // absent without a timeout. An awaitable is cancelled there.
  std::optional<Instant> deadline;
  // The Unix seconds of the tick, when it lies on a wall-clock grid.
  std::optional<int64_t> tick;
  // Cluster mode: the running lease won for the execution (ClaimBook).
  std::optional<RunningLease> lease = std::nullopt;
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

  // Blocks until records are queued (true: a worker may now take them) or
  // the queue is closed and empty (false). Runs on a worker, without the
  // interpreter lock and without any other mutex held.
  bool wait_for_work();
  // The next queued record, if there is one now; never waits. Any worker,
  // with or without the interpreter lock, with no other mutex held.
  std::optional<Dispatch> try_receive();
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
