#include "executor/dispatch_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace brisklet {
namespace dispatch_detail {

struct Channel {
  std::mutex mutex;               // taken alone, or inside a receiver mutex
  std::condition_variable ready;  // waits on mutex
  std::deque<Dispatch> records;   // guarded by mutex
  bool closed = false;            // guarded by mutex
  bool receiver_alive = true;     // guarded by mutex
};

}  // namespace dispatch_detail

using dispatch_detail::Channel;

std::pair<DispatchSender, std::shared_ptr<DispatchReceiver>> make_dispatch_queue() {
  auto channel = std::make_shared<Channel>();
  return {DispatchSender(channel),
          std::shared_ptr<DispatchReceiver>(new DispatchReceiver(channel))};
}

DispatchSender::DispatchSender(std::shared_ptr<Channel> channel)
    : channel_(std::move(channel)) {}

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
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive || channel_->closed) return false;
    channel_->records.push_back(std::move(record));
  }
  // Only the worker that holds the receiver mutex can be waiting here.
  channel_->ready.notify_one();
  return true;
}

bool DispatchSender::send_all(std::vector<Dispatch>& records) {
  if (!channel_) return false;
  if (records.empty()) return true;
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive || channel_->closed) return false;
    for (Dispatch& record : records) channel_->records.push_back(std::move(record));
  }
  records.clear();
  channel_->ready.notify_one();
  return true;
}

void DispatchSender::close() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->closed) return;
    channel_->closed = true;
  }
  channel_->ready.notify_all();
}

std::vector<Dispatch> DispatchSender::take_unreceived() {
  std::vector<Dispatch> out;
  if (!channel_) return out;
  std::lock_guard lock(channel_->mutex);
  if (channel_->receiver_alive) return out;
  out.assign(std::make_move_iterator(channel_->records.begin()),
             std::make_move_iterator(channel_->records.end()));
  channel_->records.clear();
  return out;
}

DispatchReceiver::DispatchReceiver(std::shared_ptr<Channel> channel)
    : channel_(std::move(channel)) {}

DispatchReceiver::~DispatchReceiver() {
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
}

std::optional<Dispatch> DispatchReceiver::receive() {
  std::lock_guard receiving(receive_mutex_);
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait(lock,
                       [&] { return !channel_->records.empty() || channel_->closed; });
  if (channel_->records.empty()) return std::nullopt;
  Dispatch record = std::move(channel_->records.front());
  channel_->records.pop_front();
  return record;
}

}  // namespace brisklet
