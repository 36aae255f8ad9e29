#include "tarnwick/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

// A try answers kEmpty without the channel's lock while it is empty and
// open: every change that makes a value or the end receivable must show.
TEST(Channel, TryRecvSeesEverySendEndAndClose) {
  {
    auto [sender, receiver] = channel<int>(2);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::kEmpty);
    sender.send(1);
    sender.send(2);
    EXPECT_EQ(receiver.try_recv().value, 1);
    EXPECT_EQ(receiver.try_recv().value, 2);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::kEmpty);
    { auto drop = std::move(sender); }
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::kClosed);
  }
  {
    auto [sender, receiver] = unbounded_channel<int>();
    receiver.close();
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::kClosed);
  }
  {
    // Values sent before a close stay receivable after it, then the end.
    auto [sender, receiver] = unbounded_channel<int>();
    sender.send(3);
    receiver.close();
    EXPECT_EQ(receiver.try_recv().value, 3);
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::kClosed);
  }
}

TEST(Channel, ReaderThatOnlyTriesGetsEveryValueOfAnotherThreadAndTheEnd) {
  auto [sender, receiver] = channel<int>(4);
  std::thread producer([sender = std::move(sender)]() mutable {
    for (int value = 0; value < 20000; ++value) ASSERT_TRUE(sender.send(value));
  });
  int expected = 0;
  bool is_ended = false;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!is_ended && std::chrono::steady_clock::now() < give_up) {
    Received<int> received = receiver.try_recv();
    if (received.status == RecvStatus::kValue) {
      ASSERT_EQ(received.value, expected);
      ++expected;
    }
    is_ended = received.status == RecvStatus::kClosed;
  }
  producer.join();
  EXPECT_TRUE(is_ended);
  EXPECT_EQ(expected, 20000);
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

// Counts its firings; each firing tries to receive, as an awaiting reader does.
class CountingNotice final : public ReadyNotice {
 public:
  explicit CountingNotice(Receiver<int>* receiver = nullptr) : receiver_(receiver) {}
  void on_ready() noexcept override {
    if (receiver_ != nullptr) received = receiver_->try_recv();
    fired.fetch_add(1);
  }
  std::atomic<int> fired{0};
  Received<int> received{RecvStatus::kEmpty, std::nullopt};

 private:
  Receiver<int>* receiver_;
};

TEST(Channel, ReadyNoticeFiresOnceOnTheNextSendOutsideTheLock) {
  auto [sender, receiver] = channel<int>(4);
  std::shared_ptr<ReadySignal> signal = receiver.ready_signal();
  auto notice = std::make_shared<CountingNotice>(&receiver);
  ASSERT_TRUE(signal->arm(notice));
  EXPECT_EQ(notice->fired.load(), 0);
  sender.send(7);  // the notice receives the value itself: the lock is free
  EXPECT_EQ(notice->fired.load(), 1);
  EXPECT_EQ(notice->received.status, RecvStatus::kValue);
  EXPECT_EQ(notice->received.value, 7);
  sender.send(8);  // fired notices are gone
  EXPECT_EQ(notice->fired.load(), 1);
  EXPECT_FALSE(signal->arm(notice));  // a value is there: ready now, nothing kept
  EXPECT_EQ(receiver.recv(), 8);
  ASSERT_TRUE(signal->arm(notice));
  signal->disarm(*notice);
  sender.send(9);
  EXPECT_EQ(notice->fired.load(), 1);
}

TEST(Channel, ReadyNoticesFireWhenTheChannelEnds) {
  for (const bool by_receiver : {false, true}) {
    auto [sender, receiver] = unbounded_channel<int>();
    std::shared_ptr<ReadySignal> signal = receiver.ready_signal();
    auto first = std::make_shared<CountingNotice>();
    auto second = std::make_shared<CountingNotice>();
    ASSERT_TRUE(signal->arm(first));
    ASSERT_TRUE(signal->arm(second));
    if (by_receiver) {
      receiver.close();
    } else {
      auto drop = std::move(sender);
    }
    EXPECT_EQ(first->fired.load(), 1);
    EXPECT_EQ(second->fired.load(), 1);
    EXPECT_FALSE(signal->arm(first));  // ended: ready for good
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::kClosed);
  }
  // The signal outlives its receiver; the channel then counts as ended.
  std::shared_ptr<ReadySignal> signal = unbounded_channel<int>().second.ready_signal();
  EXPECT_FALSE(signal->arm(std::make_shared<CountingNotice>()));
}

// Disarming forgets one keeping of a notice wherever it is kept (the first
// armed, a later one, a notice kept twice), and the rest still fire.
TEST(Channel, DisarmingForgetsOneKeepingAndTheRestStillFire) {
  struct Case {
    std::vector<int> armed;      // indexes into the notices, in arming order
    std::vector<int> disarmed;
    std::vector<int> fired;      // the firings each notice then sees
  };
  const std::vector<Case> cases = {
      {{0}, {0}, {0, 0, 0}},
      {{0, 1, 2}, {0}, {0, 1, 1}},
      {{0, 1, 2}, {1}, {1, 0, 1}},
      {{0, 1, 2}, {0, 2}, {0, 1, 0}},
      {{0, 1, 2}, {0, 1, 2}, {0, 0, 0}},
      {{0, 0, 1}, {0}, {1, 1, 0}},
      {{0, 1}, {2}, {1, 1, 0}},
  };
  for (const Case& test_case : cases) {
    auto [sender, receiver] = unbounded_channel<int>();
    std::shared_ptr<ReadySignal> signal = receiver.ready_signal();
    std::vector<std::shared_ptr<CountingNotice>> notices;
    for (int index = 0; index < 3; ++index) notices.push_back(std::make_shared<CountingNotice>());
    for (const int index : test_case.armed) ASSERT_TRUE(signal->arm(notices[index]));
    for (const int index : test_case.disarmed) signal->disarm(*notices[index]);
    sender.send(1);
    sender.send(2);  // fired notices are gone: no second firing
    for (int index = 0; index < 3; ++index) EXPECT_EQ(notices[index]->fired.load(), test_case.fired[index]) << index;
    // The channel keeps a notice armed after all that as it did the first.
    EXPECT_EQ(receiver.try_recv().value, 1);
    EXPECT_EQ(receiver.try_recv().value, 2);
    ASSERT_TRUE(signal->arm(notices[2]));
    ASSERT_TRUE(signal->arm(notices[1]));
    sender.send(3);
    EXPECT_EQ(notices[2]->fired.load(), test_case.fired[2] + 1);
    EXPECT_EQ(notices[1]->fired.load(), test_case.fired[1] + 1);
  }
}

TEST(Channel, ReadyNoticesArmedFromManyThreadsEachFire) {
  auto [sender, receiver] = unbounded_channel<int>();
  std::shared_ptr<ReadySignal> signal = receiver.ready_signal();
  std::vector<std::shared_ptr<CountingNotice>> notices;
  for (int notice_idx = 0; notice_idx < 64; ++notice_idx) notices.push_back(std::make_shared<CountingNotice>());
  std::vector<std::thread> armers;
  for (int thread_idx = 0; thread_idx < 4; ++thread_idx) {
    armers.emplace_back([&, thread_idx] {
      for (std::size_t notice_idx = static_cast<std::size_t>(thread_idx); notice_idx < 64; notice_idx += 4) {
        if (!signal->arm(notices[notice_idx])) notices[notice_idx]->on_ready();
      }
    });
  }
  std::thread producer([sender = std::move(sender)]() mutable {
    for (int value = 0; value < 100; ++value) sender.send(value);
  });
  for (std::thread& armer : armers) armer.join();
  producer.join();  // the last sender gone: every notice still kept fires
  for (const auto& notice : notices) EXPECT_EQ(notice->fired.load(), 1);
}

// The buffer wraps around, grows while wrapped, grows far in a burst and
// lets that room go once drained: through all of it the values come out in
// order, each once, and those left when the receiver goes are destroyed.
TEST(Channel, KeepsOrderAndEveryValueOnceAsItsBufferWrapsGrowsAndDrains) {
  const auto live = std::make_shared<int>(0);  // each value holds a copy
  auto [sender, receiver] = unbounded_channel<std::pair<int, std::shared_ptr<int>>>();
  int next_sent = 0;
  int next_received = 0;
  // {sends, then receives}
  const std::vector<std::pair<int, int>> rounds = {{3, 2}, {3, 3}, {6, 1}, {20, 10}, {1000, 1016}, {5, 2}};
  for (const auto& [sends, receives] : rounds) {
    for (int index = 0; index < sends; ++index) ASSERT_TRUE(sender.send({next_sent++, live}));
    for (int index = 0; index < receives; ++index) {
      Received<std::pair<int, std::shared_ptr<int>>> received = receiver.try_recv();
      ASSERT_EQ(received.status, RecvStatus::kValue);
      EXPECT_EQ(received.value->first, next_received++);
    }
    EXPECT_EQ(live.use_count() - 1, next_sent - next_received);
  }
  { Receiver<std::pair<int, std::shared_ptr<int>>> dropped = std::move(receiver); }
  EXPECT_EQ(live.use_count(), 1);
}

TEST(Channel, ZeroCapacityIsRefused) { EXPECT_THROW(channel<int>(0), std::invalid_argument); }

}  // namespace
}  // namespace tarnwick::runtime
