/*
 * Implements the queue as a Channel shared through std::shared_ptr by one sender and one receiver
 * object, so it lives until the last of them is gone. A record travels from send() or send_all()
 * into a deque guarded by the queue mutex, and out through try_receive(). Receiving is split in
 * two: wait_for_work() blocks under the receiver mutex and takes nothing, while try_receive()
 * takes the queue mutex alone and never waits behind a blocked worker. close() only makes later
 * sends fail, and records already queued can still be taken. The receiver's destructor clears
 * receiver_alive and passes what is left to on_stranded, if one is set.
 */
#include "executor/dispatch_queue.h"

#include <deque>

#include "common/mutex.h"

namespace brisklet {
namespace dispatch_detail {

struct Channel {
  // Held by a worker for its whole wait_for_work, so at most one worker
  // waits on `ready`; the queue mutex is taken inside it.
  Mutex receive_mutex;
  // Taken alone (the sender) or inside receive_mutex (a receiver).
  Mutex mutex ACQUIRED_AFTER(receive_mutex);
  CondVar ready;  // waits on mutex: records queued
  std::deque<Dispatch> records GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;
  bool receiver_alive GUARDED_BY(mutex) = true;
  StrandedRecords on_stranded;  // constant after creation
};

}  // namespace dispatch_detail

using dispatch_detail::Channel;

std::pair<DispatchSender, std::shared_ptr<DispatchReceiver>> make_dispatch_queue(
    StrandedRecords on_stranded) {
  // on_stranded is set here, before either end exists, which is why it may be read without the
  // mutex.
  auto channel = std::make_shared<Channel>();
  channel->on_stranded = std::move(on_stranded);
  return {DispatchSender(channel),
          std::shared_ptr<DispatchReceiver>(new DispatchReceiver(channel))};
}

DispatchSender::DispatchSender(std::shared_ptr<Channel> channel)
    : channel_(std::move(channel)) {}

// The queue this sender held is closed before the other's is taken over, so its receivers see it
// closed instead of waiting for records that cannot come.
DispatchSender& DispatchSender::operator=(DispatchSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

DispatchSender::~DispatchSender() { close(); }

bool DispatchSender::send(Dispatch&& record) {
  if (!channel_) return false;
  {
    MutexLock lock(channel_->mutex);
    // The check comes before the move, so a failed send leaves the caller's record intact.
    if (!channel_->receiver_alive || channel_->closed) return false;
    channel_->records.push_back(std::move(record));
  }
  // Only the worker that holds the receiver mutex can be waiting here.
  channel_->ready.notify_one();
  return true;
}

bool DispatchSender::send_all(std::vector<Dispatch>& records) {
  if (!channel_) return false;
  // An empty batch succeeds with no lock and no wake-up, even when no receiver is left.
  if (records.empty()) return true;
  {
    MutexLock lock(channel_->mutex);
    if (!channel_->receiver_alive || channel_->closed) return false;
    for (Dispatch& record : records) channel_->records.push_back(std::move(record));
  }
  // The moved-from elements are cleared only on success; on failure the loop above never ran.
  records.clear();
  // One notify_one suffices because only the worker holding receive_mutex can be blocked on ready.
  channel_->ready.notify_one();
  return true;
}

void DispatchSender::close() {
  if (!channel_) return;
  {
    MutexLock lock(channel_->mutex);
    // A repeated close returns without a second broadcast.
    if (channel_->closed) return;
    channel_->closed = true;
  }
  channel_->ready.notify_all();
}

std::vector<Dispatch> DispatchSender::take_unreceived() {
  std::vector<Dispatch> out;
  if (!channel_) return out;
  MutexLock lock(channel_->mutex);
  // While a receiver exists its records are not taken, so they cannot be settled twice.
  if (channel_->receiver_alive) return out;
  out.assign(std::make_move_iterator(channel_->records.begin()),
             std::make_move_iterator(channel_->records.end()));
  channel_->records.clear();
  return out;
}

DispatchReceiver::DispatchReceiver(std::shared_ptr<Channel> channel)
    : channel_(std::move(channel)) {}

// Clearing receiver_alive under the mutex makes every later send fail, so nothing is queued after
// the leftovers are taken. Without on_stranded the records stay for take_unreceived().
DispatchReceiver::~DispatchReceiver() {
  std::vector<Dispatch> stranded;
  {
    MutexLock lock(channel_->mutex);
    channel_->receiver_alive = false;
    if (channel_->on_stranded) {
      stranded.assign(std::make_move_iterator(channel_->records.begin()),
                      std::make_move_iterator(channel_->records.end()));
      channel_->records.clear();
    }
  }
  // The callback runs after the lock is released and only when something was stranded.
  if (!stranded.empty()) channel_->on_stranded(std::move(stranded));
}

bool DispatchReceiver::wait_for_work() {
  // Other workers queue on this mutex, not on the condition variable.
  MutexLock waiting(channel_->receive_mutex);
  MutexLock lock(channel_->mutex);
  while (channel_->records.empty() && !channel_->closed) {
    channel_->ready.wait(channel_->mutex);
  }
  // Returns true while records remain, even after close, so closing drains instead of dropping.
  return !channel_->records.empty();
}

std::optional<Dispatch> DispatchReceiver::try_receive() {
  MutexLock lock(channel_->mutex);
  if (channel_->records.empty()) return std::nullopt;
  Dispatch record = std::move(channel_->records.front());
  channel_->records.pop_front();
  return record;
}

std::optional<Dispatch> DispatchReceiver::receive() {
  while (wait_for_work()) {
    // Another worker may have taken the last record in between.
    if (std::optional<Dispatch> record = try_receive()) return record;
  }
  return std::nullopt;
}

}  // namespace brisklet
