// The broadcast ring, the watch cell and the wake-all notifier.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/runtime/broadcast.hpp"
#include "tarnwick/runtime/notifier.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/watch.hpp"
#include "test_support.hpp"

namespace tarnwick::runtime {
namespace {

using namespace testing;

TEST(Broadcast, EveryReceiverSeesEveryValueSentAfterItSubscribed) {
  BroadcastSender<std::string> sender(8);
  // The return value is the number of receivers reached. This message is not kept for later
  // subscribers: the first value both of them see is "a".
  EXPECT_EQ(sender.send("before anyone listens"), 0u);
  auto first = sender.subscribe();
  auto second = sender.subscribe();
  EXPECT_EQ(sender.receiver_count(), 2u);
  auto reader = spawn([&first] {
    std::vector<std::string> seen;
    for (;;) {
      auto received = first.recv();
      if (received.status != RecvStatus::kValue) return seen;
      seen.push_back(*received.value);
    }
  });
  EXPECT_EQ(sender.send("a"), 2u);
  sender.send("b");
  EXPECT_EQ(second.recv().value, "a");
  EXPECT_EQ(second.recv().value, "b");
  EXPECT_EQ(second.try_recv().status, RecvStatus::kEmpty);
  { auto drop = std::move(sender); }
  // The sender died in the block above, which closes the ring. The reader still gets both values
  // before kClosed ends its loop.
  EXPECT_EQ(reader.get(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(second.recv().status, RecvStatus::kClosed);
}

TEST(Broadcast, ASlowReceiverIsToldHowManyItMissed) {
  BroadcastSender<int> sender(2);
  auto slow = sender.subscribe();
  for (int value = 0; value < 5; ++value) sender.send(value);
  // The ring holds 2 of the 5 values, so 0, 1 and 2 were overwritten. The receiver first learns of
  // those 3, then goes on with 3 and 4.
  auto lagged = slow.recv();
  EXPECT_EQ(lagged.status, RecvStatus::kLagged);
  EXPECT_EQ(lagged.missed, 3u);
  EXPECT_EQ(slow.recv().value, 3);
  EXPECT_EQ(slow.recv().value, 4);
  // The sender is still alive, so an empty ring ends in a timeout and not in kClosed.
  EXPECT_EQ(slow.recv(Deadline::after(10ms)).status, RecvStatus::kTimedOut);
}

TEST(Broadcast, WaitingReceiveIsCancelledAtOnce) {
  BroadcastSender<int> sender(2);
  auto receiver = sender.subscribe();
  // Nothing is sent and no deadline is given, so the cancellation is what ends this wait.
  auto waiting = spawn([&receiver] { receiver.recv(); });
  std::this_thread::sleep_for(20ms);
  const double waited = elapsed_ms([&] {
    waiting.cancel();
    EXPECT_THROW(waiting.get(), Cancelled);
  });
  EXPECT_LT(waited, kPromptMs);
}

TEST(Watch, WaitersSeeTheLatestValueAndTheClose) {
  Watch<int> cell(0);
  const auto [initial, version] = cell.get_with_version();
  EXPECT_EQ(initial, 0);
  EXPECT_EQ(version, 0u);
  // The task holds its own copy of the cell, and copies share one state: it sees what the test
  // sets through the original.
  auto waiter = spawn([cell]() mutable {
    EXPECT_EQ(cell.changed(0), RecvStatus::kValue);
    return cell.get();
  });
  std::this_thread::sleep_for(10ms);
  cell.set(1);
  cell.update([](int& value) { value += 10; });
  const int seen = waiter.get();
  // The task may read between the two writes (1) or after both (1 + 10 = 11); a watch promises the
  // latest value, not each one.
  EXPECT_TRUE(seen == 1 || seen == 11);
  EXPECT_EQ(cell.version(), 2u);
  // Version 2 is the current one, so there is no newer value to report.
  EXPECT_EQ(cell.changed(2, Deadline::after(10ms)), RecvStatus::kTimedOut);
  auto closed = spawn([cell]() mutable { return cell.changed(2); });
  std::this_thread::sleep_for(10ms);
  cell.close();
  EXPECT_EQ(closed.get(), RecvStatus::kClosed);
  cell.set(5);
  // The set after the close had no effect: the value is still 11.
  EXPECT_EQ(cell.get(), 11);
}

TEST(Notifier, WakesEveryWaiter) {
  Notifier notifier;
  std::atomic<int> woken{0};
  std::vector<JoinHandle<void>> waiters;
  // Read once, before the tasks start. A task that gets going after notify_all still holds this
  // old epoch and returns at once, so a slow start cannot miss the wake-up.
  const auto epoch = notifier.epoch();
  for (int waiter_idx = 0; waiter_idx < 5; ++waiter_idx) {
    waiters.push_back(spawn([&, epoch] {
      if (notifier.wait(epoch, Deadline::after(10s))) ++woken;
    }));
  }
  std::this_thread::sleep_for(20ms);
  notifier.notify_all();
  for (auto& waiter : waiters) waiter.get();
  EXPECT_EQ(woken.load(), 5);
  // A waiter that read the epoch before the notification does not wait.
  EXPECT_TRUE(notifier.wait(epoch));
  EXPECT_FALSE(notifier.wait(notifier.epoch(), Deadline::after(5ms)));
  CancelToken cancelled;
  cancelled.cancel();
  // With a fresh epoch and no deadline, the cancelled token is what keeps this wait from lasting
  // forever.
  EXPECT_THROW(notifier.wait(notifier.epoch(), Deadline::never(), cancelled), Cancelled);
}

}  // namespace
}  // namespace tarnwick::runtime
