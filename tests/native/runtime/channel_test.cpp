#include "tarnwick/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/runtime/runtime.hpp"
#include "test_support.hpp"

namespace tarnwick::runtime {
namespace {

using namespace testing;

TEST(Channel, ManyProducersKeepEachProducersOrder) {
  auto [sender, receiver] = channel<std::pair<int, int>>(8);
  std::vector<JoinHandle<void>> producers;
  for (int producer_idx = 0; producer_idx < 4; ++producer_idx) {
    producers.push_back(spawn([sender = sender, producer_idx]() mutable {
      for (int value = 0; value < 500; ++value) ASSERT_TRUE(sender.send({producer_idx, value}));
    }));
  }
  { auto drop = std::move(sender); }
  std::map<int, int> next_of;
  int received = 0;
  while (auto item = receiver.recv()) {
    EXPECT_EQ(item->second, next_of[item->first]++);
    ++received;
  }
  EXPECT_EQ(received, 2000);
  for (auto& producer : producers) producer.get();
}

TEST(Channel, BoundedSendWaitsForRoomAndTrySendReportsFull) {
  auto [sender, receiver] = channel<std::string>(1);
  EXPECT_TRUE(sender.send("first"));
  std::string second = "second";
  EXPECT_EQ(sender.try_send(second), SendStatus::kFull);
  EXPECT_EQ(second, "second");
  EXPECT_EQ(sender.send("late", Deadline::after(20ms)), SendStatus::kTimedOut);
  std::thread consumer([&receiver = receiver] {
    // Only once the send below waits for room.
    EXPECT_TRUE(eventually([&] { return receiver.waiting_senders() == 1; }));
    EXPECT_EQ(receiver.recv(), "first");
  });
  EXPECT_TRUE(sender.send("second"));
  consumer.join();
  EXPECT_EQ(receiver.recv(), "second");
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::kEmpty);
}

TEST(Channel, ClosesForTheReceiverAfterTheLastSenderGoes) {
  auto [sender, receiver] = unbounded_channel<int>();
  Sender<int> copy = sender;
  sender.send(1);
  { auto drop = std::move(sender); }
  copy.send(2);
  { auto drop = std::move(copy); }
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.recv(), 2);
  EXPECT_EQ(receiver.recv(), std::nullopt);
  EXPECT_EQ(receiver.recv(Deadline::after(1s)).status, RecvStatus::kClosed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneOrClosed) {
  auto [sender, receiver] = channel<int>(4);
  sender.send(1);
  receiver.close();
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(2));
  int value = 3;
  EXPECT_EQ(sender.try_send(value), SendStatus::kClosed);
  // What was sent before the close can still be received.
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.recv(), std::nullopt);

  auto [orphan, gone] = channel<int>(1);
  { auto drop = std::move(gone); }
  EXPECT_FALSE(orphan.send(1));
}

TEST(Channel, ClosingWhileASenderWaitsForRoomFailsThatSendAtOnce) {
  auto [sender, receiver] = channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(sender.send(std::make_unique<int>(1)));
  auto blocked = spawn([sender = sender]() mutable { return sender.send(std::make_unique<int>(2)); });
  EXPECT_TRUE(eventually([&receiver = receiver] { return receiver.waiting_senders() == 1; }));
  EXPECT_FALSE(blocked.is_finished());
  const double waited = elapsed_ms([&, &receiver = receiver] {
    { auto drop = std::move(receiver); }
    EXPECT_FALSE(blocked.get());
  });
  EXPECT_LT(waited, kPromptMs);
}

TEST(Channel, WaitingReceiveEndsAtOnceOnCancelAndOnDeadline) {
  auto [sender, receiver] = channel<int>(1);
  EXPECT_EQ(receiver.recv(Deadline::after(20ms)).status, RecvStatus::kTimedOut);
  CancelToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  const double waited = elapsed_ms([&, &receiver = receiver] {
    EXPECT_THROW(receiver.recv(Deadline::never(), token), Cancelled);
  });
  EXPECT_LT(waited, kPromptMs);
  canceller.join();
  // The channel still works after a cancelled wait.
  sender.send(4);
  EXPECT_EQ(receiver.recv(), 4);
}

TEST(Channel, WaitingSendIsCancelledByTheAmbientToken) {
  auto [sender, receiver] = channel<int>(1);
  sender.send(1);
  auto blocked = spawn([sender = sender]() mutable { sender.send(2); });
  EXPECT_TRUE(eventually([&receiver = receiver] { return receiver.waiting_senders() == 1; }));
  blocked.cancel();
  EXPECT_THROW(blocked.get(), Cancelled);
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::kEmpty);
}

TEST(Channel, WaitingSendersGetFreedSlotsInArrivalOrder) {
  auto [sender, receiver] = channel<int>(1);
  sender.send(0);
  std::vector<std::thread> senders;
  for (int value = 1; value <= 3; ++value) {
    senders.emplace_back([sender = sender, value]() mutable { sender.send(value); });
    // Each one queues before the next starts.
    EXPECT_TRUE(eventually([&receiver = receiver, value] {
      return receiver.waiting_senders() == static_cast<std::size_t>(value);
    }));
  }
  { auto drop = std::move(sender); }
  std::vector<int> received;
  while (auto value = receiver.recv()) received.push_back(*value);
  for (auto& thread : senders) thread.join();
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Channel, ZeroCapacityIsRefused) { EXPECT_THROW(channel<int>(0), std::invalid_argument); }

}  // namespace
}  // namespace tarnwick::runtime
