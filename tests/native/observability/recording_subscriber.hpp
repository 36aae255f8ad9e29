// A subscriber that keeps every batch it receives, for the bus tests. A gate,
// when closed, holds the drain task inside on_events until it is opened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "tarnwick/observability/callback.hpp"

namespace tarnwick::observability::testing {

// One mutex guards all the state. One condition variable serves both the drain task at the gate
// and tests waiting for arrivals, hence notify_all.
class RecordingSubscriber final : public CallbackSubscriber {
 public:
  void on_events(std::span<const CallbackEvent> batch) override {
    std::unique_lock lock(mutex_);
    // Copied, because the span only views the caller's events. Storing comes before the gate, so a
    // test can see the batch that is being held.
    batches_.emplace_back(batch.begin(), batch.end());
    changed_.notify_all();
    // Waiting releases the mutex, so tests can still read batches or open the gate meanwhile.
    changed_.wait(lock, [&] { return is_open_; });
    // Read after the gate opens, so set_throws() also applies to a batch held there. The batch is
    // already recorded when this throws.
    if (throws_) throw std::runtime_error("subscriber failed");
  }

  void close_gate() {
    std::lock_guard lock(mutex_);
    is_open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    is_open_ = true;
    changed_.notify_all();
  }
  void set_throws(bool throws) {
    std::lock_guard lock(mutex_);
    throws_ = throws;
  }

  // Waits (at most a generous bound) until `count` events have arrived.
  bool wait_for_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Adds up all batches: sizes 2 and 3 satisfy a count of 5. Returns false if the time runs out.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return event_count_locked() >= count; });
  }
  bool wait_for_batches(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return batches_.size() >= count; });
  }

  std::vector<std::vector<CallbackEvent>> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<std::size_t> batch_sizes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> sizes;
    for (const auto& batch : batches_) sizes.push_back(batch.size());
    return sizes;
  }
  // Every chat-model event received, in order.
  std::vector<ChatModelEvent> events() const {
    std::lock_guard lock(mutex_);
    std::vector<ChatModelEvent> events;
    for (const auto& batch : batches_) {
      // std::get throws if the event is of another kind.
      for (const CallbackEvent& event : batch) events.push_back(std::get<ChatModelEvent>(event));
    }
    return events;
  }

 private:
  // The caller must hold mutex_; locking it again here would be undefined, as it is not recursive.
  std::size_t event_count_locked() const {
    std::size_t count = 0;
    for (const auto& batch : batches_) count += batch.size();
    return count;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<CallbackEvent>> batches_;
  bool is_open_ = true;
  bool throws_ = false;
};

// The number travels in the timestamp, so a test can tell events apart.
inline CallbackEvent numbered_event(std::uint64_t number) {
  ChatModelEvent event;
  event.model = "m";
  event.timestamp_ms = number;
  return event;
}

}  // namespace tarnwick::observability::testing
