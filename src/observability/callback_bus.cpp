#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/core/wall_clock.hpp"
#include "tarnwick/observability/callback.hpp"
#include "tarnwick/runtime/wait.hpp"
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

// The drain task. It waits for the first of an event, the end of the
// channel and the next tick of the flush period, the channel always looked
// at before the timer. An event joins the buffer with whatever else is
// already waiting, and a full batch goes out at once; a tick delivers the
// partial batch; the end of the channel (the last sender gone) delivers what
// is left and ends the task at once, not at the next tick. A tick that finds
// the buffer empty makes the task wait for the next event without ticking
// idly; that event is delivered at once if a period has passed since the
// last tick, else at the next one.
void drain(runtime::Receiver<CallbackEvent> events, std::shared_ptr<const CallbackBus::SubscriberList> subscribers,
           CallbackBusOptions options) {
  const runtime::Clock::duration period = options.flush_period;
  if (period <= runtime::Clock::duration::zero()) {
    throw std::invalid_argument("interval: the period must be positive");  // the task ends
  }
  std::vector<CallbackEvent> buffer;
  buffer.reserve(options.batch_size);
  const auto flush = [&] {
    dispatch(*subscribers, buffer);
    buffer.clear();
  };
  runtime::Clock::time_point next_tick = runtime::Clock::now();  // the first tick is due at once
  for (;;) {
    runtime::Received<CallbackEvent> received = events.try_recv();
    if (received.status == runtime::RecvStatus::kEmpty) {
      if (buffer.empty()) {
        // A tick has nothing to deliver: sleep until the next event rather
        // than ticking for nothing.
        std::optional<CallbackEvent> next = events.recv();
        received = next ? runtime::Received<CallbackEvent>{runtime::RecvStatus::kValue, std::move(next)}
                        : runtime::Received<CallbackEvent>{runtime::RecvStatus::kClosed, std::nullopt};
      } else {
        received = events.recv(runtime::Deadline::at(next_tick));
      }
    }
    switch (received.status) {
      case runtime::RecvStatus::kValue:
        buffer.push_back(std::move(*received.value));
        while (buffer.size() < options.batch_size) {
          runtime::Received<CallbackEvent> waiting = events.try_recv();
          if (waiting.status != runtime::RecvStatus::kValue) break;
          buffer.push_back(std::move(*waiting.value));
        }
        if (buffer.size() >= options.batch_size) flush();
        break;
      case runtime::RecvStatus::kClosed:
        if (!buffer.empty()) flush();
        return;
      default: {  // the tick
        if (!buffer.empty()) flush();
        const runtime::Clock::time_point now = runtime::Clock::now();
        // Behind by more than a period: restart the schedule instead of a burst.
        next_tick = now - next_tick > period ? now + period : next_tick + period;
        break;
      }
    }
  }
}

}  // namespace

std::uint64_t wall_clock_ms() noexcept { return core::wall_clock_ms(); }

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
