// Helpers shared by the resilience tests: an event recorder and the text of
// the core error a call throws.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "support/scripted_chat_model.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/resilience/events.hpp"

namespace tarnwick::resilience {

// An event as recorded: the message copied out of the decorator.
struct RecordedEvent {
  EventLevel level;
  std::string message;
  std::vector<EventField> fields;
};

// Collects every event of the decorators while it lives.
class EventRecorder {
 public:
  EventRecorder() {
    previous_ = set_event_sink(std::make_shared<const EventSink>([this](const Event& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(RecordedEvent{event.level, std::string(event.message), event.fields});
    }));
  }
  ~EventRecorder() { set_event_sink(previous_); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> messages;
    for (const RecordedEvent& event : events()) messages.push_back(event.message);
    return messages;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;  // guarded by mutex_
  std::shared_ptr<const EventSink> previous_;
};

inline EventField text_field(std::string_view name, std::string text) { return EventField{name, std::move(text)}; }
inline EventField number_field(std::string_view name, std::uint64_t value) { return EventField{name, value}; }

// The display text of the core error `call` throws; "" when it returns.
template <typename Call>
std::string error_of(Call&& call) {
  try {
    call();
  } catch (const core::Error& error) {
    return error.what();
  }
  return "";
}

// Scripted chat models named as given, and the same models as the contract
// the decorators take.
struct ScriptedModels {
  std::vector<std::shared_ptr<testing::ScriptedChatModel>> scripted;
  std::vector<std::shared_ptr<core::ChatModel>> models;
};

inline ScriptedModels scripted_models(std::initializer_list<const char*> names) {
  ScriptedModels result;
  for (const char* name : names) {
    result.scripted.push_back(std::make_shared<testing::ScriptedChatModel>(name));
    result.models.push_back(result.scripted.back());
  }
  return result;
}

// Waits until `condition()` holds, for at most ten seconds; whether it did.
// For work that a decorator leaves to end in the background.
template <typename Condition>
bool eventually(Condition&& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A hook that no cancel token can stop: it returns only once released, as a
// Python callable would. Release it before the test ends.
class Uncancellable {
 public:
  std::function<void()> hook() {
    return [released = released_] {
      while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  void release() { released_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

inline std::vector<core::Message> user_says(const std::string& text) {
  return {core::Message::from_text(core::Role::kUser, text)};
}

}  // namespace tarnwick::resilience
