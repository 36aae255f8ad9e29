#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/observability/callback.hpp"
#include "tarnwick/runtime/sleep.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::observability {

class CallbackBus::SubscriberList {
 public:
  void add(std::shared_ptr<CallbackSubscriber> subscriber) {
    std::lock_guard lock(mutex_);
    subscribers_.push_back(std::move(subscriber));
  }

  // A copy, so that no lock is held while the subscribers run.
  std::vector<std::shared_ptr<CallbackSubscriber>> copy() const {
    std::lock_guard lock(mutex_);
    return subscribers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CallbackSubscriber>> subscribers_;  // guarded by mutex_
};

namespace {

// The payload of a caught exception in a debug-like form, for the warning.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Hands `batch` to every subscriber in list order. A subscriber that throws
// loses this batch only; the others receive it and it stays subscribed.
void dispatch(const CallbackBus::SubscriberList& list, std::span<const CallbackEvent> batch) {
  for (const std::shared_ptr<CallbackSubscriber>& subscriber : list.copy()) {
    try {
      subscriber->on_events(batch);
    } catch (...) {
      const std::string payload = describe_current_exception();
      TARNWICK_WARN("tarnwick_observability::callback", "callback panicked — dropping events for that subscriber",
                    {"e", payload});
    }
  }
}

// The drain task. It wakes at the ticks of the flush period, not at every
// event: between ticks the events wait in the channel, so emitting wakes no
// thread while the bus is busy. At a tick it takes everything waiting,
// delivering each full batch as it fills and the rest as a partial batch. A
// tick that finds nothing makes the task sleep until the next event instead
// of ticking idly; that event is delivered at once if a period has passed
// since the last tick, else at the next one.
void drain(runtime::Receiver<CallbackEvent> events, std::shared_ptr<const CallbackBus::SubscriberList> subscribers,
           CallbackBusOptions options) {
  runtime::Interval ticks(options.flush_period);  // throws for a zero period: the task ends
  std::vector<CallbackEvent> buffer;
  buffer.reserve(options.batch_size);
  const auto flush = [&] {
    dispatch(*subscribers, buffer);
    buffer.clear();
  };
  for (;;) {
    ticks.tick();
    bool has_taken = false;
    runtime::Received<CallbackEvent> received = events.try_recv();
    for (; received.status == runtime::RecvStatus::kValue; received = events.try_recv()) {
      has_taken = true;
      buffer.push_back(std::move(*received.value));
      if (buffer.size() >= options.batch_size) flush();
    }
    if (!buffer.empty()) flush();
    if (received.status == runtime::RecvStatus::kClosed) return;
    if (has_taken) continue;
    std::optional<CallbackEvent> next = events.recv();
    if (!next) return;  // every sender is gone and nothing is left
    buffer.push_back(std::move(*next));
    if (buffer.size() >= options.batch_size) flush();
  }
}

}  // namespace

std::uint64_t wall_clock_ms() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void CallbackSender::emit(CallbackEvent event) noexcept {
  // An unbounded channel has room for every value; only a closed one (the
  // drain task is gone) refuses it, and then the event is dropped.
  try {
    static_cast<void>(channel_.try_send(event));
  } catch (...) {
    // Out of memory for the queue's node: the event is lost, the call goes on.
  }
}

CallbackBus::CallbackBus(CallbackBusOptions options)
    : options_(options), subscribers_(std::make_shared<SubscriberList>()) {}

void CallbackBus::subscribe(std::shared_ptr<CallbackSubscriber> subscriber) {
  subscribers_->add(std::move(subscriber));
}

CallbackBus::Started CallbackBus::start() const {
  auto [sender, receiver] = runtime::unbounded_channel<CallbackEvent>();
  // Detached: the bus outlives the call that started it and must not be
  // cancelled with it.
  runtime::JoinHandle<void> handle = runtime::spawn_detached(
      [receiver = std::move(receiver), subscribers = std::shared_ptr<const SubscriberList>(subscribers_),
       options = options_]() mutable { drain(std::move(receiver), std::move(subscribers), options); });
  return Started{CallbackSender(std::move(sender)), std::move(handle)};
}

}  // namespace tarnwick::observability
