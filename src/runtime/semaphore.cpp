/*
 * Hands out counted permits, serving those who wait in order of arrival. A Semaphore and the
 * permits it returns share one SemaphoreState, whose mutex guards the counts and the queue. An
 * acquire either takes its count at once or queues a waiter that lives on its own stack; giving
 * permits back or adding some raises the available count and then serves the queue from its front.
 * The serving thread subtracts the count for the waiter, so a notified thread wakes up already
 * owning its permits.
 */
#include "tarnwick/runtime/semaphore.hpp"

#include <stdexcept>
#include <utility>

#include "tarnwick/runtime/detail/wait_list.hpp"

namespace tarnwick::runtime {

namespace detail {

class SemaphoreState {
 public:
  explicit SemaphoreState(std::uint64_t permits) : available_(permits), total_(permits) {}

  struct PermitWaiter : Waiter {
    explicit PermitWaiter(std::uint64_t count) : count(count) {}
    std::uint64_t count;
  };

  // True when `count` permits were taken; false when the deadline passed.
  bool acquire(std::uint64_t count, Deadline deadline, const CancelToken& token, bool may_wait) {
    std::unique_lock lock(mutex_);
    // The queue must be empty as well, or small requests would keep overtaking a large one: with 2
    // available and a waiter for 3 in front, a request for 1 has to queue.
    if (waiters_.empty() && available_ >= count) {
      available_ -= count;
      return true;
    }
    if (!may_wait) return false;
    // Checked only once a wait is needed, so a cancelled caller still gets permits that are free
    // at once.
    if (token.is_cancelled()) throw_cancelled(token);
    PermitWaiter waiter(count);
    const BlockResult result = block(lock, waiters_, waiter, deadline, token);
    if (result == BlockResult::kNotified) return true;
    // Leaving the queue may unblock the waiters that queued behind this one.
    grant_locked();
    if (result == BlockResult::kCancelled) {
      lock.unlock();
      throw_cancelled(token);
    }
    return false;
  }

  void release(std::uint64_t count) noexcept {
    std::lock_guard lock(mutex_);
    available_ += count;
    grant_locked();
  }

  void add(std::uint64_t count) {
    std::lock_guard lock(mutex_);
    // total_ stays at or below kMaxPermits, so this subtraction cannot wrap, while total_ + count
    // could.
    if (count > Semaphore::kMaxPermits - total_) throw std::invalid_argument("semaphore: too many permits");
    total_ += count;
    available_ += count;
    grant_locked();
  }

  void forget(std::uint64_t count) noexcept {
    std::lock_guard lock(mutex_);
    // The forgotten permits left available_ when they were acquired, so only the total shrinks: 5
    // in total with 2 held becomes 3 in total, 3 available.
    total_ -= count;
  }

  std::uint64_t available() const noexcept {
    std::lock_guard lock(mutex_);
    return available_;
  }

  std::size_t waiter_count() const noexcept {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  // Serves waiters strictly in order while the first one can be served.
  void grant_locked() noexcept {
    while (Waiter* front = waiters_.front()) {
      auto& waiter = static_cast<PermitWaiter&>(*front);
      // With 4 available and waiters for 3, 2 and 1, the first is served; the second needs more
      // than the 1 left, so the third waits behind it.
      if (available_ < waiter.count) break;
      available_ -= waiter.count;
      waiters_.notify(waiter);
    }
  }

  mutable std::mutex mutex_;
  std::uint64_t available_;  // guarded by mutex_
  std::uint64_t total_;      // guarded by mutex_: available and held
  WaitList waiters_;         // guarded by mutex_: PermitWaiter entries
};

}  // namespace detail

namespace {

void check_count(std::uint64_t count) {
  if (count == 0 || count > Semaphore::kMaxPermits) {
    throw std::invalid_argument("semaphore: a permit count must be between 1 and 2^61 - 1");
  }
}

}  // namespace

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Gives back what this permit holds before the members are overwritten; those permits would
    // otherwise be lost to the semaphore.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (state_ && count_ != 0) state_->release(count_);
  state_.reset();
  count_ = 0;
}

void SemaphorePermit::release_beyond(std::uint64_t count) noexcept {
  // Holding 5, release_beyond(2) returns 3 and keeps 2. An empty permit has a count of 0 and
  // leaves here, before state_ is used.
  if (count >= count_) return;
  if (count == 0) return release();
  state_->release(count_ - count);
  count_ = count;
}

void SemaphorePermit::forget() noexcept {
  if (state_ && count_ != 0) state_->forget(count_);
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::uint64_t permits) {
  if (permits > kMaxPermits) throw std::invalid_argument("semaphore: too many permits");
  state_ = std::make_shared<detail::SemaphoreState>(permits);
}

SemaphorePermit Semaphore::acquire(std::uint64_t count) {
  check_count(count);
  // The result needs no check: without a deadline and with waiting allowed, this call either takes
  // the permits or throws.
  state_->acquire(count, Deadline::never(), current_cancel_token(), true);
  return SemaphorePermit(state_, count);
}

std::optional<SemaphorePermit> Semaphore::acquire(std::uint64_t count, Deadline deadline) {
  return acquire(count, deadline, current_cancel_token());
}

std::optional<SemaphorePermit> Semaphore::acquire(std::uint64_t count, Deadline deadline, const CancelToken& token) {
  check_count(count);
  if (!state_->acquire(count, deadline, token, true)) return std::nullopt;
  return SemaphorePermit(state_, count);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::uint64_t count) {
  check_count(count);
  // As waiting is not allowed, neither the deadline nor the token is looked at. It also fails
  // while others are queued, even if enough permits are available.
  if (!state_->acquire(count, Deadline::never(), CancelToken::never(), false)) return std::nullopt;
  return SemaphorePermit(state_, count);
}

void Semaphore::add_permits(std::uint64_t count) { state_->add(count); }

std::uint64_t Semaphore::available_permits() const noexcept { return state_->available(); }

std::size_t Semaphore::waiter_count() const noexcept { return state_->waiter_count(); }

}  // namespace tarnwick::runtime
