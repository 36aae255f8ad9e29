// What the scripted test doubles (chat model, embedder) do before they answer
// a call: a hook, a cancellable delay, or a wait that only cancellation ends;
// and what a test reads back: calls in flight and calls that were cancelled.
// Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/sleep.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::testing {

class ScriptedCallGate {
 public:
  // Marks one call in flight for its lifetime.
  class InFlight {
   public:
    explicit InFlight(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
    ~InFlight() { count_.fetch_sub(1); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    std::atomic<int>& count_;
  };

  InFlight enter() { return InFlight(*in_flight_); }

  // Runs the hook of the calls made from now on. A wait of the kit inside it
  // that is cancelled counts the call as cancelled and ends it.
  void before_answer() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (!hook) return;
    try {
      hook();
    } catch (const runtime::Cancelled&) {
      cancelled_->fetch_add(1);
      throw;
    }
  }

  void set_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Every call from now on answers only after `delay`, cancellably.
  void set_delay(runtime::Clock::duration delay) {
    set_hook([delay] { runtime::sleep_for(delay); });
  }
  // Every call from now on waits until its caller's token is cancelled.
  void block_until_cancelled() {
    set_hook([] { runtime::sleep_until(runtime::Deadline::never()); });
  }

  int in_flight() const { return in_flight_->load(); }
  int cancelled() const { return cancelled_->load(); }

 private:
  std::mutex mutex_;
  std::function<void()> hook_;  // guarded by mutex_
  const std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
  const std::shared_ptr<std::atomic<int>> cancelled_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tarnwick::testing
