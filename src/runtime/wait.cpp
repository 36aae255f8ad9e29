// The waits every blocking call of the kit shares: the deadline, the wait
// list and the parked thread under it, the wait ticker, and the notifier,
// the plainest wait on the list.
#include "tarnwick/runtime/detail/wait_list.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "cancel_state.hpp"
#include "fiber.hpp"
#include "parker.hpp"
#include "task_locals.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/notifier.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::runtime::detail {

Parker& Parker::current() noexcept {
  if (Fiber* fiber = Fiber::current()) return fiber->parker();
  thread_local Parker parker;
  return parker;
}

void futex_wait(std::atomic<std::int32_t>& word, std::int32_t expected, Deadline deadline) noexcept {
  static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t));
  timespec until{};
  if (!deadline.is_never()) {
    // Clock is the monotonic clock the futex measures an absolute wait on.
    const auto since_epoch = deadline.time_point().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    until.tv_sec = static_cast<time_t>(seconds.count());
    until.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  }
  // EINTR, EAGAIN (the word changed) and ETIMEDOUT all mean: look again.
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
          deadline.is_never() ? nullptr : &until, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(std::atomic<std::int32_t>& word, int count) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr,
          0);
}

namespace {

// Wakes a parked task when its token is cancelled, or, for a fiber's timed
// park, when its deadline's token fires.
struct WakeOnCancel final : CancelHook {
  explicit WakeOnCancel(Parker& parker) : parker(parker) {}
  void fire(CancelReason) noexcept override { parker.unpark(); }
  Parker& parker;
};

}  // namespace

void Parker::park_switched_out(Deadline deadline) {
  // kNotified -> kEmpty: the permit was there, consumed without a switch.
  std::int32_t expected = kNotified;
  if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return;
  if (deadline.has_passed()) return;
  // A timed park is woken by the deadline timer, through a token of its own:
  // such parks (a retry's pause, a timed receive) are rare beside the
  // untimed waits for replies.
  std::optional<CancelToken> timer;
  WakeOnCancel wake(*this);
  std::optional<ScopedHook> hook;
  if (!deadline.is_never()) {
    timer.emplace(CancelToken::never().child(deadline));
    hook.emplace(*timer, wake);
    if (!hook->is_registered()) return;  // passed meanwhile
  }
  fiber_->switch_out();
  // Woken: the permit is consumed (a deadline's wake-up is a spurious
  // return; the caller re-checks).
  state_.exchange(kEmpty, std::memory_order_acquire);
}

void Parker::park_until(Deadline deadline) {
  if (fiber_ != nullptr && can_switch()) return park_switched_out(deadline);
  WaitTicker* ticker = WaitTicker::current();
  if (ticker != nullptr) deadline = earliest(deadline, Deadline::at(ticker->tick_if_due()));
  // kNotified -> kEmpty: the permit was there, consumed without sleeping.
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  const bool is_hosting = has_fibers_to_host();
  Parker* const previous_host = is_hosting ? host_fibers(this) : nullptr;
  futex_wait(state_, kParked, deadline);
  // Woken, timed out or spurious: leave kParked either way, taking a permit
  // that came meanwhile.
  const bool is_notified = state_.exchange(kEmpty, std::memory_order_acquire) == kNotified;
  // The thread's ready fibers run now, whether or not they woke it; the
  // caller re-checks its condition after this return either way.
  if (is_hosting) stop_hosting_fibers(previous_host);
  if (is_notified) return;
  // Not notified: the caller re-checks its own deadline, and a tick that
  // cancelled its token has left a permit for the next park.
  if (ticker != nullptr) ticker->tick_if_due();
}

void Parker::unpark() noexcept {
  const std::int32_t previous = state_.exchange(kNotified, std::memory_order_acq_rel);
  if (previous == kParked) {
    futex_wake(state_, 1);
  } else if (previous == kSwitchedOut) {
    make_fiber_ready(*fiber_);
  }
}

Waiter::Waiter() noexcept : parker(&Parker::current()) {}

}  // namespace tarnwick::runtime::detail

namespace tarnwick::runtime {

Deadline Deadline::after(Clock::duration duration) noexcept {
  const Clock::time_point now = Clock::now();
  if (duration > Clock::time_point::max() - now) return Deadline::never();
  if (duration < Clock::duration::zero()) return Deadline::at(now);
  return Deadline::at(now + duration);
}

Clock::duration Deadline::remaining() const noexcept {
  if (is_never()) return Clock::duration::max();
  const Clock::time_point now = Clock::now();
  return now >= when_ ? Clock::duration::zero() : when_ - now;
}

namespace {
thread_local WaitTicker* current_ticker = nullptr;
}  // namespace

WaitTicker* detail::exchange_current_ticker(WaitTicker* ticker) noexcept {
  return std::exchange(current_ticker, ticker);
}

WaitTicker::WaitTicker(Clock::duration interval, Tick tick, void* context) noexcept
    : interval_(interval), tick_(tick), context_(context), next_(Clock::now() + interval), previous_(current_ticker) {
  current_ticker = this;
}

WaitTicker::~WaitTicker() { current_ticker = previous_; }

void cancellation_point() {
  if (WaitTicker* ticker = WaitTicker::current()) ticker->tick_if_due();
  current_cancel_token().throw_if_cancelled();
}

WaitTicker* WaitTicker::current() noexcept {
  WaitTicker* ticker = current_ticker;
  return ticker != nullptr && !ticker->is_ticking_ ? ticker : nullptr;
}

Clock::time_point WaitTicker::tick_if_due() noexcept {
  const Clock::time_point now = Clock::now();
  if (now >= next_ && !is_ticking_) {
    is_ticking_ = true;
    tick_(context_);
    is_ticking_ = false;
    next_ = Clock::now() + interval_;
  }
  return next_;
}

std::uint64_t Notifier::epoch() const noexcept {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void Notifier::notify_all() noexcept {
  std::lock_guard lock(mutex_);
  ++epoch_;
  waiters_.notify_all();
}

bool Notifier::wait(std::uint64_t seen_epoch, Deadline deadline) {
  return wait(seen_epoch, deadline, current_cancel_token());
}

bool Notifier::wait(std::uint64_t seen_epoch, Deadline deadline, const CancelToken& token) {
  std::unique_lock lock(mutex_);
  while (epoch_ == seen_epoch) {
    if (!detail::wait_once(lock, waiters_, deadline, token)) return false;
  }
  return true;
}

}  // namespace tarnwick::runtime

namespace tarnwick::runtime::detail {

void WaitList::push_back(Waiter& waiter) noexcept {
  waiter.previous = tail_;
  waiter.next = nullptr;
  if (tail_ != nullptr) tail_->next = &waiter; else head_ = &waiter;
  tail_ = &waiter;
  waiter.is_linked = true;
  ++size_;
}

void WaitList::remove(Waiter& waiter) noexcept {
  if (!waiter.is_linked) return;
  if (waiter.previous != nullptr) waiter.previous->next = waiter.next; else head_ = waiter.next;
  if (waiter.next != nullptr) waiter.next->previous = waiter.previous; else tail_ = waiter.previous;
  waiter.previous = waiter.next = nullptr;
  waiter.is_linked = false;
  --size_;
}

void WaitList::notify(Waiter& waiter) noexcept {
  remove(waiter);
  waiter.is_notified = true;
  // Still under the primitive's mutex: the waiter cannot return (and take
  // its parker with it) before the waker lets go of that mutex.
  waiter.parker->unpark();
}

bool WaitList::notify_one() noexcept {
  if (head_ == nullptr) return false;
  notify(*head_);
  return true;
}

void WaitList::notify_all() noexcept {
  while (head_ != nullptr) notify(*head_);
}

BlockResult block(std::unique_lock<std::mutex>& lock, WaitList& list, Waiter& waiter, Deadline deadline,
                  const CancelToken& token) {
  list.push_back(waiter);
  WakeOnCancel wake(*waiter.parker);
  std::optional<ScopedHook> hook;
  std::optional<BlockingRegion> region;
  for (;;) {
    if (waiter.is_notified) return BlockResult::kNotified;
    if (token.is_cancelled()) {
      list.remove(waiter);
      return BlockResult::kCancelled;
    }
    if (deadline.has_passed()) {
      list.remove(waiter);
      return BlockResult::kTimedOut;
    }
    if (!hook) {
      // Registered once, before the first sleep: a cancellation from now on
      // unparks this thread. The token's mutex is never taken with ours held
      // the other way round, so registering here cannot deadlock.
      hook.emplace(token, wake);
      // A fiber that switches out while it waits leaves its thread to other
      // tasks: nothing is blocked, no spare is needed.
      if (!can_switch()) {
        region.emplace(BlockingRegion::Kind::kWaitOnly);
      }
      continue;  // re-check: the token may have been cancelled meanwhile
    }
    lock.unlock();
    waiter.parker->park_until(deadline);
    lock.lock();
  }
}

bool wait_once(std::unique_lock<std::mutex>& lock, WaitList& list, Deadline deadline, const CancelToken& token) {
  if (!token.is_cancelled()) {
    Waiter waiter;
    switch (block(lock, list, waiter, deadline, token)) {
      case BlockResult::kNotified:
        return true;
      case BlockResult::kTimedOut:
        return false;
      case BlockResult::kCancelled:
        break;
    }
  }
  throw_cancelled(token);
}

void throw_cancelled(const CancelToken& token) { throw Cancelled(token.reason()); }

}  // namespace tarnwick::runtime::detail
