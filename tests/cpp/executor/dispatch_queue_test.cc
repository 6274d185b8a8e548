/*
 * Tests the queue that carries Dispatch records from one sender to receivers. make_dispatch_queue
 * returns a sender and a shared receiver, optionally with a function that takes stranded records.
 * send and send_all queue records until close, or until the sender is destroyed. receive blocks
 * and returns nothing once the queue is closed and empty. When the last receiver holder goes,
 * sends fail and the caller keeps its records. The queued records then go to the stranded function
 * if one was given, or else wait for take_unreceived.
 */
#include "executor/dispatch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/manual_clock.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Job id "job-<id>" and execution id `id` come from one number, so a test can check both from the
// same value; the last two fields stay empty.
Dispatch record(uint64_t id) {
  return Dispatch{std::string("job-") + std::to_string(id), id, std::nullopt,
                  std::nullopt};
}

TEST(DispatchQueue, RecordsSentBeforeCloseAreAllReceivedInOrderThenClosed) {
  auto [sender, receiver] = make_dispatch_queue();
  ASSERT_TRUE(sender.send(record(0)));
  std::vector<Dispatch> batch{record(1), record(2), record(3)};
  // On success send_all moves every record out, which is why the batch is empty right after.
  ASSERT_TRUE(sender.send_all(batch));
  EXPECT_TRUE(batch.empty());
  ASSERT_TRUE(sender.send(record(4)));
  sender.close();
  Dispatch late = record(99);
  // After close, send returns false even though receivers remain.
  EXPECT_FALSE(sender.send(std::move(late))) << "a closed queue takes no record";
  for (uint64_t i = 0; i < 5; ++i) {
    auto got = receiver->receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->execution_id, i);
    EXPECT_EQ(got->job_id, std::string("job-") + std::to_string(i));
  }
  // Closed and empty stays so.
  EXPECT_FALSE(receiver->receive().has_value());
  EXPECT_FALSE(receiver->receive().has_value());
}

TEST(DispatchQueue, DroppingTheSenderClosesTheQueue) {
  auto [sender, receiver] = make_dispatch_queue();
  ASSERT_TRUE(sender.send(record(1)));
  { DispatchSender moved = std::move(sender); }
  EXPECT_EQ(receiver->receive()->execution_id, 1u);
  EXPECT_FALSE(receiver->receive().has_value());
}

TEST(DispatchQueue, SendFailsOnlyWhenNoReceiverIsLeft) {
  auto [sender, receiver] = make_dispatch_queue();
  std::shared_ptr<DispatchReceiver> second = receiver;
  ASSERT_TRUE(sender.send(record(1)));
  // take_unreceived gives nothing while any holder of the receiver is alive.
  EXPECT_TRUE(sender.take_unreceived().empty()) << "a receiver is still there";
  receiver.reset();
  ASSERT_TRUE(sender.send(record(2))) << "one holder of the receiver remains";
  // No receiver holder is left now, so records 1 and 2 stay queued with nobody to take them.
  second.reset();

  Dispatch rejected = record(3);
  EXPECT_FALSE(sender.send(std::move(rejected)));
  // A failed send leaves the record with the caller.
  EXPECT_EQ(rejected.job_id, "job-3");
  EXPECT_EQ(rejected.execution_id, 3u);

  std::vector<Dispatch> batch{record(4), record(5)};
  EXPECT_FALSE(sender.send_all(batch));
  ASSERT_EQ(batch.size(), 2u) << "a failed batch stays with the caller";
  EXPECT_EQ(batch[1].execution_id, 5u);

  // Stranded records come back in send order and only once; the second call is empty.
  auto stranded = sender.take_unreceived();
  ASSERT_EQ(stranded.size(), 2u);
  EXPECT_EQ(stranded[0].execution_id, 1u);
  EXPECT_EQ(stranded[1].execution_id, 2u);
  EXPECT_TRUE(sender.take_unreceived().empty());
}

// With a StrandedRecords, the records queued when the last receiver goes are
// handed to it at once, on that thread, and only once.
TEST(DispatchQueue, LastReceiverHandsOverWhatNobodyWillTake) {
  std::vector<uint64_t> handed;
  int calls = 0;
  // This function runs when the last receiver holder is released, synchronously on the releasing
  // thread.
  auto [sender, receiver] = make_dispatch_queue([&](std::vector<Dispatch> records) {
    ++calls;
    for (const Dispatch& r : records) handed.push_back(r.execution_id);
  });
  std::shared_ptr<DispatchReceiver> second = receiver;
  ASSERT_TRUE(sender.send(record(1)));
  ASSERT_TRUE(sender.send(record(2)));
  receiver.reset();
  EXPECT_EQ(calls, 0) << "a receiver is still there";
  second.reset();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(handed, (std::vector<uint64_t>{1, 2}));
  // The handed-over records are not also kept for take_unreceived.
  EXPECT_TRUE(sender.take_unreceived().empty()) << "handed over twice";
  EXPECT_FALSE(sender.send(record(3)));
}

TEST(DispatchQueue, BlockedReceiveWakesForASendAndForClose) {
  auto [sender, receiver] = make_dispatch_queue();
  std::atomic<int> state{0};  // 1: got a record, 2: saw closed
  // The worker holds its own copy of the receiver pointer, so it outlives the structured binding.
  std::thread worker([&, receiver = receiver] {
    auto got = receiver->receive();
    state.store(got && got->execution_id == 5 ? 1 : -1);
    got = receiver->receive();
    state.store(got ? -1 : 2);
  });
  // The pause lets the worker block inside receive; state 0 shows receive does not return on an
  // open, empty queue.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(state.load(), 0);
  ASSERT_TRUE(sender.send(record(5)));
  EXPECT_TRUE(eventually([&] { return state.load() == 1; }));
  sender.close();
  EXPECT_TRUE(eventually([&] { return state.load() == 2; }));
  worker.join();
}

// Several workers share one receiver while the loop keeps sending; after
// close every record has been taken by exactly one of them.
TEST(DispatchQueue, SharedReceiverHandsEachRecordToExactlyOneWorker) {
  const uint64_t records = test_support::sanitized() ? 5'000 : 50'000;
  const int workers = 4;
  auto [sender, receiver] = make_dispatch_queue();
  std::vector<std::vector<uint64_t>> seen(workers);
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&, w, receiver = receiver] {
      while (auto got = receiver->receive()) seen[w].push_back(got->execution_id);
    });
  }
  // Once the last worker exits, the receiver is gone, so take_unreceived at the end checks that
  // nothing was stranded.
  receiver.reset();  // the workers hold the only references now
  for (uint64_t i = 0; i < records; ++i) {
    ASSERT_TRUE(sender.send(record(i)));
    // Yields now and then so the workers interleave with the sends.
    if (i % 1000 == 0) std::this_thread::yield();
  }
  sender.close();
  for (auto& t : pool) t.join();

  std::vector<int> count(records, 0);
  for (auto& v : seen) {
    // Each worker sees its records in sending order.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    for (uint64_t id : v) ++count[id];
  }
  // A count of 0 means a lost record and 2 means a duplicate.
  for (uint64_t i = 0; i < records; ++i) ASSERT_EQ(count[i], 1) << "record " << i;
  // The workers are gone and nothing was left behind.
  EXPECT_TRUE(sender.take_unreceived().empty());
}

}  // namespace
}  // namespace brisklet
