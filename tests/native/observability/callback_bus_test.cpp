/*
 * Drives the callback bus from the sender's side and checks how events are grouped, delivered and
 * flushed. Emitted events go into a channel, and a drain task hands them in batches to the
 * subscribers when a batch is full, when a tick comes or when the last sender is gone. The tests
 * control timing by holding a subscriber at a gate, by waiting for a number of deliveries, or by
 * setting a flush period too long to matter. Waiting on the drain handle is only sound once the
 * senders have been released.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "observability/recording_subscriber.hpp"
#include "tarnwick/observability/callback.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::observability {
namespace {

using testing::numbered_event;
using testing::RecordingSubscriber;

// Each event's number travels in its timestamp field, so the order of delivery can be compared as
// plain integers.
std::vector<std::uint64_t> numbers_of(const std::vector<ChatModelEvent>& events) {
  std::vector<std::uint64_t> numbers;
  for (const ChatModelEvent& event : events) numbers.push_back(event.timestamp_ms);
  return numbers;
}

// The upper end is left out: range(0, 301) holds 0 to 300.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> numbers;
  for (std::uint64_t number = from; number < to; ++number) numbers.push_back(number);
  return numbers;
}

TEST(CallbackBus, ABurstGoesAsFullBatchesThenTheRestAtTheNextTick) {
  auto subscriber = std::make_shared<RecordingSubscriber>();
  CallbackBus bus;
  bus.subscribe(subscriber);
  auto [events, drain] = bus.start();
  // Hold the drain task inside its first dispatch while the burst is emitted.
  subscriber->close_gate();
  events.emit(numbered_event(0));
  // Event 0 must already be inside a dispatch before the burst begins; otherwise it could share a
  // batch with later events and the sizes below would vary.
  ASSERT_TRUE(subscriber->wait_for_batches(1));
  for (std::uint64_t number = 1; number <= 300; ++number) events.emit(numbered_event(number));
  subscriber->open_gate();
  ASSERT_TRUE(subscriber->wait_for_events(301));
  // Event 0 went alone, the 300 waiting events fill one batch of 256, and the remaining 44 follow.
  EXPECT_EQ(subscriber->batch_sizes(), (std::vector<std::size_t>{1, 256, 44}));
  EXPECT_EQ(numbers_of(subscriber->events()), range(0, 301));
}

TEST(CallbackBus, ALoneEventIsDeliveredWithoutWaitingForAFullBatch) {
  auto subscriber = std::make_shared<RecordingSubscriber>();
  CallbackBus bus;
  bus.subscribe(subscriber);
  auto [events, drain] = bus.start();
  for (std::uint64_t number = 0; number < 3; ++number) {
    events.emit(numbered_event(number));
    // Waiting in each round keeps the next event from joining this one's batch, so three batches
    // of one are certain.
    ASSERT_TRUE(subscriber->wait_for_events(number + 1));
  }
  EXPECT_EQ(subscriber->batch_sizes(), (std::vector<std::size_t>{1, 1, 1}));
}

// Keeps "target|message|e" of every warning while installed.
class WarningLog final : public trace::Subscriber {
 public:
  trace::Level max_level() const noexcept override { return trace::Level::kWarn; }
  bool is_enabled(const trace::Callsite&) const noexcept override { return true; }
  void on_event(const trace::Callsite& callsite, trace::Fields fields, trace::SpanRecord*) noexcept override {
    std::string line = std::string(callsite.target) + "|" + std::string(callsite.name);
    for (const trace::Field& field : fields) line += "|" + std::string(field.name) + "=" + field.value.to_string();
    // The line is built first, so the lock is held only while it is stored. The lock is needed
    // because dispatch runs apart from the test's thread.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::shared_ptr<trace::SpanRecord> open_span(const trace::Callsite&, trace::Fields,
                                               trace::SpanRecord*) noexcept override {
    // Spans are not recorded; only events matter to this log.
    return nullptr;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(CallbackBus, AThrowingSubscriberLosesOnlyItsCopyAndStaysSubscribed) {
  auto warnings = std::make_shared<WarningLog>();
  trace::TEST_replace_subscriber(warnings);
  auto failing = std::make_shared<RecordingSubscriber>();
  failing->set_throws(true);
  auto healthy = std::make_shared<RecordingSubscriber>();
  CallbackBus bus;
  bus.subscribe(failing);
  bus.subscribe(healthy);
  auto [events, drain] = bus.start();
  events.emit(numbered_event(1));
  // The wait separates the two events into two batches. Sent together, they could be dropped with
  // one warning instead of the two expected below.
  ASSERT_TRUE(healthy->wait_for_events(1));
  events.emit(numbered_event(2));
  ASSERT_TRUE(healthy->wait_for_events(2));
  EXPECT_EQ(failing->batch_sizes(), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(numbers_of(healthy->events()), (std::vector<std::uint64_t>{1, 2}));
  // The drain is still running after two failures, so an exception from a subscriber does not end
  // delivery.
  EXPECT_FALSE(drain.is_finished());
  trace::TEST_replace_subscriber(nullptr);
  const std::string warning =
      "tarnwick_observability::callback|callback panicked — dropping events for that subscriber|e=subscriber failed";
  EXPECT_EQ(warnings->lines(), (std::vector<std::string>{warning, warning}));
}

TEST(CallbackBus, TheLastSenderGoingFlushesWhatIsLeftThenTheDrainEnds) {
  auto subscriber = std::make_shared<RecordingSubscriber>();
  // With an hour between ticks, a timer cannot be what delivers the leftover events before the
  // test ends.
  CallbackBus bus(CallbackBusOptions{.batch_size = 256, .flush_period = std::chrono::hours(1)});
  bus.subscribe(subscriber);
  auto started = bus.start();
  {
    // Moving the sender out of the result gives it the life of this block. Had it stayed in
    // `started`, a sender would still be alive at drain.get(), which would then not return.
    CallbackSender events = std::move(started.sender);
    for (std::uint64_t number = 0; number < 10; ++number) events.emit(numbered_event(number));
  }
  started.drain.get();
  EXPECT_EQ(numbers_of(subscriber->events()), range(0, 10));
}

TEST(CallbackBus, AFullBatchAndTheLastSenderGoingDoNotWaitForTheNextTick) {
  auto subscriber = std::make_shared<RecordingSubscriber>();
  CallbackBus bus(CallbackBusOptions{.batch_size = 3, .flush_period = std::chrono::hours(1)});
  bus.subscribe(subscriber);
  auto started = bus.start();
  {
    CallbackSender events = std::move(started.sender);
    events.emit(numbered_event(0));  // the first tick is due at once
    // Uses up the immediate first tick, so that nothing but a full batch can deliver the next
    // three events.
    ASSERT_TRUE(subscriber->wait_for_events(1));
    for (std::uint64_t number = 1; number <= 3; ++number) events.emit(numbered_event(number));
    ASSERT_TRUE(subscriber->wait_for_events(4));  // a full batch, an hour before the next tick
    // One event cannot fill a batch of 3, so it is left for the flush that follows when the sender
    // dies.
    events.emit(numbered_event(4));
  }
  started.drain.get();  // ends with the last sender, not at the next tick
  EXPECT_EQ(numbers_of(subscriber->events()), range(0, 5));
}

TEST(CallbackBus, AZeroPeriodStopsTheDrainAndEmittingStaysQuiet) {
  auto subscriber = std::make_shared<RecordingSubscriber>();
  CallbackBus bus(CallbackBusOptions{.batch_size = 256, .flush_period = std::chrono::milliseconds(0)});
  bus.subscribe(subscriber);
  auto [events, drain] = bus.start();
  // The bad period is reported through the drain handle; start() itself returns normally.
  EXPECT_THROW(drain.get(), std::invalid_argument);
  // The drain has already ended, yet emitting must neither throw nor reach the subscriber. Code
  // that sends events need not know whether delivery still works.
  events.emit(numbered_event(1));
  EXPECT_TRUE(subscriber->batches().empty());
}

TEST(CallbackBus, ASubscriberAddedTwiceGetsEachBatchTwice) {
  auto subscriber = std::make_shared<RecordingSubscriber>();
  CallbackBus bus;
  bus.subscribe(subscriber);
  bus.subscribe(subscriber);
  auto [events, drain] = bus.start();
  events.emit(numbered_event(7));
  // One event is emitted but two deliveries are awaited, one for each subscription.
  ASSERT_TRUE(subscriber->wait_for_events(2));
  EXPECT_EQ(numbers_of(subscriber->events()), (std::vector<std::uint64_t>{7, 7}));
}

TEST(CallbackBus, ASubscriberAddedBeforeDeliveryReceivesEarlierEvents) {
  auto first = std::make_shared<RecordingSubscriber>();
  CallbackBus bus;
  bus.subscribe(first);
  auto [events, drain] = bus.start();
  first->close_gate();
  events.emit(numbered_event(1));
  ASSERT_TRUE(first->wait_for_batches(1));
  events.emit(numbered_event(2));  // waits in the channel while the first dispatch runs
  auto late = std::make_shared<RecordingSubscriber>();
  // Subscribing after start() takes effect at the next dispatch. Event 1 is already being
  // dispatched and is missed, while event 2 is still waiting and is received.
  bus.subscribe(late);
  first->open_gate();
  ASSERT_TRUE(late->wait_for_events(1));
  EXPECT_EQ(numbers_of(late->events()), (std::vector<std::uint64_t>{2}));
}

TEST(CallbackBus, AnIdleBusCallsNoSubscriber) {
  auto subscriber = std::make_shared<RecordingSubscriber>();
  CallbackBus bus(CallbackBusOptions{.batch_size = 256, .flush_period = std::chrono::milliseconds(1)});
  bus.subscribe(subscriber);
  auto [events, drain] = bus.start();
  events.emit(numbered_event(1));
  ASSERT_TRUE(subscriber->wait_for_events(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // many ticks pass
  // Ticks that find nothing waiting do not call subscribers with an empty batch.
  EXPECT_EQ(subscriber->batch_sizes(), (std::vector<std::size_t>{1}));
}

TEST(CallbackBus, ConcurrentProducersLoseNothingAndKeepTheirOwnOrder) {
  auto subscriber = std::make_shared<RecordingSubscriber>();
  CallbackBus bus;
  bus.subscribe(subscriber);
  auto started = bus.start();
  constexpr std::uint64_t kProducers = 4, kPerProducer = 5000;
  {
    std::vector<std::thread> producers;
    for (std::uint64_t producer = 0; producer < kProducers; ++producer) {
      // Each thread owns a copy of the sender, and the drain cannot end until every copy is gone.
      producers.emplace_back([events = started.sender, producer]() mutable {
        for (std::uint64_t index = 0; index < kPerProducer; ++index) {
          events.emit(numbered_event(producer * kPerProducer + index));
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
    // The original sender also counts. Moving it into this local destroys it at the end of the
    // block, so the drain can finish.
    CallbackSender last = std::move(started.sender);
  }
  started.drain.get();
  std::vector<std::uint64_t> last_seen(kProducers, 0);
  std::vector<std::uint64_t> counts(kProducers, 0);
  for (std::uint64_t number : numbers_of(subscriber->events())) {
    // Each producer has its own block of 5000 numbers, so division recovers the producer: 12345 /
    // 5000 is 2.
    const std::uint64_t producer = number / kPerProducer;
    // The first number of a producer has nothing to be compared with. Without this guard, producer
    // 0's first number, 0, would fail against the initial 0. Order between different producers is
    // not checked.
    if (counts[producer]++ > 0) {
      EXPECT_GT(number, last_seen[producer]);
    }
    last_seen[producer] = number;
  }
  EXPECT_EQ(counts, std::vector<std::uint64_t>(kProducers, kPerProducer));
  for (std::size_t size : subscriber->batch_sizes()) EXPECT_LE(size, 256u);
}

}  // namespace
}  // namespace tarnwick::observability
