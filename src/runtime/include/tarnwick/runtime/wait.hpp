// Time and the outcome of waits: the vocabulary every blocking call of the
// kit shares.
//
// The rules every wait of the kit follows (future, channel, semaphore, mutex,
// notifier, watch, broadcast, sleep):
//  - It observes a cancel token: the calling thread's current token
//    (current_cancel_token(), see cancel.hpp) unless an overload takes one
//    explicitly. When that token is cancelled the wait ends at once and throws
//    Cancelled. Ambient deadlines (a CancelScope with a deadline) are
//    cancellations too: they throw Cancelled with reason kDeadlineExceeded.
//  - The forms that take a Deadline return a value when it passes (false,
//    nullopt, kTimedOut); a passed deadline is an expected outcome, never an
//    exception.
//  - A wait on a runtime worker thread tells the pool that the worker is
//    blocked, so the pool starts or wakes another worker and nested waits never
//    starve the other tasks (see runtime.hpp).
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwick::runtime {

// The clock of every deadline, sleep and interval: monotonic.
using Clock = std::chrono::steady_clock;

// A point in time after which a wait gives up, or never. Cheap to copy.
class Deadline {
 public:
  // Never passes.
  constexpr Deadline() noexcept = default;
  static constexpr Deadline never() noexcept { return Deadline(); }
  static constexpr Deadline at(Clock::time_point when) noexcept { return Deadline(when); }
  // Now plus `duration`; saturates instead of overflowing, so a huge duration
  // means never. A negative duration has already passed.
  static Deadline after(Clock::duration duration) noexcept;

  constexpr bool is_never() const noexcept { return when_ == Clock::time_point::max(); }
  constexpr Clock::time_point time_point() const noexcept { return when_; }
  bool has_passed() const noexcept { return !is_never() && Clock::now() >= when_; }
  // Time left; zero once passed, Clock::duration::max() for never.
  Clock::duration remaining() const noexcept;

  friend constexpr bool operator==(Deadline, Deadline) noexcept = default;
  friend constexpr auto operator<=>(Deadline left, Deadline right) noexcept { return left.when_ <=> right.when_; }

 private:
  constexpr explicit Deadline(Clock::time_point when) noexcept : when_(when) {}
  Clock::time_point when_ = Clock::time_point::max();
};

// The earlier of two deadlines.
constexpr Deadline earliest(Deadline left, Deadline right) noexcept { return left < right ? left : right; }

// Runs a function on the calling thread about every `interval` while that
// thread is parked in a wait of the kit, for as long as the ticker lives: a
// thread that must attend to something of its own while it waits (the
// Python main thread, whose signal handlers only it can run) does it there.
// The tick may cancel tokens (the wait then ends as cancelled) but must not
// wait in the kit itself; waits inside a tick do not tick. Tickers nest: the
// innermost one ticks. REQUIRES: destroyed on the thread that made it,
// innermost first.
class WaitTicker {
 public:
  using Tick = void (*)(void* context);
  WaitTicker(std::chrono::steady_clock::duration interval, Tick tick, void* context) noexcept;
  ~WaitTicker();
  WaitTicker(const WaitTicker&) = delete;
  WaitTicker& operator=(const WaitTicker&) = delete;

  // Runs the tick when it is due; called by parked waits. Returns the time
  // of the next tick.
  std::chrono::steady_clock::time_point tick_if_due() noexcept;
  // The calling thread's innermost ticker, or null.
  static WaitTicker* current() noexcept;

 private:
  std::chrono::steady_clock::duration interval_;
  Tick tick_;
  void* context_;
  std::chrono::steady_clock::time_point next_;
  bool is_ticking_ = false;
  WaitTicker* previous_;
};

// A point in long work that waits on nothing of the kit (parsing, scanning,
// scoring on the calling thread) where the work can be stopped: runs the
// calling thread's wait ticker when it is due (the Python main thread's
// signal watch, so that Ctrl-C is seen), then throws Cancelled when the
// current token is cancelled. Cheap: call it every millisecond or so of work.
void cancellation_point();

// What a receive-like wait (channel, broadcast, watch) ended with.
enum class RecvStatus {
  kValue,     // a value was received
  kClosed,    // nothing more will ever arrive
  kTimedOut,  // the deadline passed first
  kEmpty,     // try_ forms only: nothing there right now
  kLagged,    // broadcast only: values were overwritten before this receiver read them
};

// What a send that may wait for room ended with.
enum class SendStatus {
  kSent,      // the value is in the channel
  kClosed,    // the receiver is gone or closed the channel; the value was dropped
  kTimedOut,  // the deadline passed before there was room; the value was dropped
  kFull,      // try_send only: no room right now; the value was not taken
};

}  // namespace tarnwick::runtime
