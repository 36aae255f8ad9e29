// The callback bus: events about model calls travel from where they happen
// to the subscribers that watch them, without slowing the calls down.
//
// A producer holds a CallbackSender and emits events; emitting is one
// non-blocking channel send and never fails. A drain task on the shared
// runtime gathers the events into batches and hands each batch to every
// subscriber in turn: a batch goes as soon as it is full (batch_size events)
// or, when traffic is light, at the next tick of the flush period, so a
// subscriber sees an event at most about one period after it was emitted.
//
//   CallbackBus bus;                              // 256 events, 16 ms
//   bus.subscribe(tracker);
//   auto [events, drain] = bus.start();
//   events.emit(ChatModelEvent{...});
//
// The drain task lives until every sender is gone, then delivers what it
// still holds and ends: nothing emitted before the last sender went is lost.
//
// Thread-safety: any thread may emit, subscribe or start. The subscribers of
// one bus are called one at a time on the drain task's thread; a subscriber
// shared by several buses is called by their drain tasks concurrently and
// guards its own state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "tarnwick/core/model.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::observability {

// Which phase of a chat-model call an event reports. The values are fixed.
enum class CallbackPhase : std::uint8_t { kStart = 0, kEnd = 1, kError = 2 };

// One phase of one chat-model call. A start event carries neither error nor
// usage; an end event carries the response's usage; an error event carries
// the display text of the call's error. The latency of a call is its end (or
// error) timestamp minus its start timestamp.
struct ChatModelEvent {
  std::string model;  // the wrapped model's name
  CallbackPhase phase = CallbackPhase::kStart;
  std::optional<std::string> error;
  std::optional<core::Usage> usage;
  std::uint64_t timestamp_ms = 0;  // wall clock, milliseconds since the Unix epoch

  friend bool operator==(const ChatModelEvent&, const ChatModelEvent&) = default;
};

// An event of any kind. Chat-model calls are the only kind produced today;
// kinds are appended, and subscribers skip the kinds they do not handle.
using CallbackEvent = std::variant<ChatModelEvent>;

// The wall clock in milliseconds since the Unix epoch (truncated); 0 when the
// clock reads earlier than the epoch.
std::uint64_t wall_clock_ms() noexcept;

// A receiver of event batches. Runs on runtime worker threads.
class CallbackSubscriber {
 public:
  CallbackSubscriber() = default;
  virtual ~CallbackSubscriber() = default;
  CallbackSubscriber(const CallbackSubscriber&) = delete;
  CallbackSubscriber& operator=(const CallbackSubscriber&) = delete;

  // Receives one batch in emission order; the view is valid during the call
  // only. Cannot report failure: an exception it throws is caught by the bus,
  // which logs a warning and goes on with the next subscriber and batch.
  virtual void on_events(std::span<const CallbackEvent> batch) = 0;
};

struct CallbackBusOptions {
  std::size_t batch_size = 256;  // events per full batch
  // How long a partial batch may wait. REQUIRES: non-zero; a zero period
  // stops the drain task as it starts (and emitted events are dropped).
  std::chrono::milliseconds flush_period{16};
};

// The sending side of one bus. Cheap to copy; the copies keep the drain task
// alive.
class CallbackSender {
 public:
  explicit CallbackSender(runtime::Sender<CallbackEvent> channel) noexcept : channel_(std::move(channel)) {}

  // Hands the event to the bus and returns at once. Never waits, never
  // fails: once the drain task is gone the event is dropped without a word.
  void emit(CallbackEvent event) noexcept;

 private:
  runtime::Sender<CallbackEvent> channel_;
};

class CallbackBus {
 public:
  explicit CallbackBus(CallbackBusOptions options = {});

  // Appends a subscriber; it takes part from the next dispatch on. No check
  // for duplicates: one added twice receives each batch twice.
  void subscribe(std::shared_ptr<CallbackSubscriber> subscriber);

  struct Started {
    CallbackSender sender;
    // The drain task. Nothing needs to wait on it; dropping it leaves the
    // task running. It finishes once every sender is gone.
    runtime::JoinHandle<void> drain;
  };
  // Starts a drain task on the shared runtime (building the runtime first)
  // over a new channel, reading this bus's subscriber list at every
  // dispatch. Throws runtime::RuntimeBuildError.
  Started start() const;

  class SubscriberList;

 private:
  CallbackBusOptions options_;
  std::shared_ptr<SubscriberList> subscribers_;
};

}  // namespace tarnwick::observability
