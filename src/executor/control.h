// The stop channel shared by a Scheduler, its loops and their workers: a
// never-cleared stop flag and the timed wait that only a stop request cuts
// short. Any thread. The control mutex is always taken alone.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/time.h"

namespace brisklet {

class SchedulerControl {
 public:
  explicit SchedulerControl(const Clock& clock = system_clock());

  bool stop_requested() const;
  // Sets the flag and wakes every timed wait.
  void request_stop();
  // Sleeps until the clock's monotonic reading reaches `wake`, or until a
  // stop is requested. Broadcasts and spurious wake-ups without the flag do
  // not end it early. Call without the interpreter lock.
  void wait_until(Instant wake);

 private:
  const Clock& clock_;  // constant after construction
  mutable std::mutex mutex_;
  std::condition_variable cv_;   // waits on mutex_
  bool stop_requested_ = false;  // guarded by mutex_; never set back
};

}  // namespace brisklet
