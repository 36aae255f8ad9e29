// One-shot slots: a Promise is written once, by any thread; its Future is
// waited on by one consumer. spawn() returns a Future inside its JoinHandle;
// a Promise/Future pair also serves as a plain one-shot channel between
// threads.
//
//   Promise<int> promise;
//   Future<int> answer = promise.future();
//   std::thread([p = std::move(promise)]() mutable { p.set_value(42); }).detach();
//   int value = answer.get();   // waits; throws Cancelled if the caller is cancelled
//
// Thread-safety: a Promise and its Future may be used from different threads;
// each of them is used by one thread at a time.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/detail/wait_list.hpp"
#include "tarnwick/runtime/outcome.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime {

// The error a Future holds when its Promise was dropped without a value.
class BrokenPromise : public std::exception {
 public:
  const char* what() const noexcept override { return "promise dropped without a value"; }
};

namespace detail {

class Task;

// The untyped half of a future's shared state: readiness and waiters.
class FutureCore {
 public:
  FutureCore() = default;
  FutureCore(const FutureCore&) = delete;
  FutureCore& operator=(const FutureCore&) = delete;
  virtual ~FutureCore() = default;

  bool is_ready() const noexcept;
  // True once ready, false when the deadline passed; throws Cancelled when
  // `token` is cancelled first. On a runtime worker, a future whose task has
  // not started yet is run on the waiting thread instead of waiting for it.
  bool wait(Deadline deadline, const CancelToken& token);

 protected:
  // Stores the result with `store` (called under the mutex) and wakes the
  // waiters; false if a result was already there.
  template <class Store>
  bool complete(Store&& store) {
    {
      std::lock_guard lock(mutex_);
      if (is_ready_.load(std::memory_order_relaxed)) return false;
      store();
      is_ready_.store(true, std::memory_order_release);
      waiters_.notify_all();
    }
    return true;
  }

  // The task that will complete this future, when it came from spawn().
  Task* producer_ = nullptr;

 private:
  mutable std::mutex mutex_;
  WaitList waiters_;  // guarded by mutex_
  // Written once, under mutex_; read without it by is_ready() and the
  // waiters' brief spin.
  std::atomic<bool> is_ready_{false};
};

template <class T>
class FutureState : public FutureCore {
 public:
  template <class... Args>
  bool set_value(Args&&... args) {
    return complete([&] { outcome_.emplace(Outcome<T>::success(std::forward<Args>(args)...)); });
  }
  bool set_outcome(Outcome<T> outcome) {
    return complete([&] { outcome_.emplace(std::move(outcome)); });
  }
  bool set_exception(std::exception_ptr error) {
    return complete([&] { outcome_.emplace(Outcome<T>::failure(std::move(error))); });
  }
  // REQUIRES: ready; called by the one consumer.
  Outcome<T> take() { return std::move(*outcome_); }

 private:
  std::optional<Outcome<T>> outcome_;  // written once before readiness is published
};

}  // namespace detail

template <class T>
class Future;

template <class T>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::FutureState<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      break_unset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // A promise dropped without a result gives its future BrokenPromise.
  ~Promise() { break_unset(); }

  // The future of this promise. REQUIRES: called once.
  Future<T> future() const { return Future<T>(state_); }

  // Store the result and wake the waiter. Each returns false (and stores
  // nothing) when a result is already there.
  template <class... Args>
  bool set_value(Args&&... args) {
    return state_->set_value(std::forward<Args>(args)...);
  }
  bool set_exception(std::exception_ptr error) { return state_->set_exception(std::move(error)); }
  bool set_outcome(Outcome<T> outcome) { return state_->set_outcome(std::move(outcome)); }

 private:
  void break_unset() noexcept {
    if (state_) state_->set_exception(std::make_exception_ptr(BrokenPromise()));
  }
  std::shared_ptr<detail::FutureState<T>> state_;
};

// The reading side of a one-shot slot. Move-only; an empty (default) future
// is not valid and must not be waited on.
template <class T>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<detail::FutureState<T>> state) noexcept : state_(std::move(state)) {}

  bool valid() const noexcept { return state_ != nullptr; }
  bool is_ready() const noexcept { return state_->is_ready(); }

  // Waits until the result is there (true) or the deadline passes (false).
  // Throws Cancelled when the current token (or `token`) is cancelled first.
  // Ending the wait does not stop the work; a spawned task stops when its own
  // token is cancelled, which, as a child of the spawner's token, usually
  // happens together.
  bool wait(Deadline deadline = Deadline::never()) { return state_->wait(deadline, current_cancel_token()); }
  bool wait(Deadline deadline, const CancelToken& token) { return state_->wait(deadline, token); }

  // Waits, then returns the value or rethrows the work's exception.
  // Throws Cancelled as wait() does. REQUIRES: called once.
  T get() { return outcome().value(); }
  // Waits, then returns the result without throwing the work's exception.
  // Throws Cancelled as wait() does. REQUIRES: called once.
  Outcome<T> outcome() {
    wait();
    return state_->take();
  }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

}  // namespace tarnwick::runtime
