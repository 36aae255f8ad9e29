// Inline bodies of task_set.hpp.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tarnwick/runtime/detail/wait_list.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::runtime {

namespace detail {

// Hands each task's outcome from the worker that ran it to the thread that joins it. Spawning
// first registers the task in a shared state, then queues it under a child of the set's token;
// run() ends by calling finish(), which queues the outcome and wakes a joiner. join_next() spins
// briefly, parks if it must, and takes outcomes in the order they were queued. Tasks and set share
// ownership of the state, so a task that outlives its set can still report.
template <class T>
class TaskSetState {
 public:
  void finish(std::size_t index, Outcome<T> outcome) {
    std::lock_guard lock(mutex_);
    finished_.push_back(Completed<T>{index, std::move(outcome)});
    finished_count_.store(finished_.size(), std::memory_order_release);
    waiters_.notify_one();
  }

  // Must run before the task is submitted: the task carries the index, and the count tells
  // join_next there is something to wait for.
  std::size_t add() {
    std::lock_guard lock(mutex_);
    ++unjoined_;
    return next_index_++;
  }

  // Undoes add() when the task could not be queued.
  void forget_one() {
    std::lock_guard lock(mutex_);
    --unjoined_;
  }

  std::optional<Completed<T>> join_next(Deadline deadline, const CancelToken& token) {
    std::unique_lock lock(mutex_);
    // Spins with the mutex released, since finish() needs it to deliver. The spin's result is only
    // a hint; the loop below checks again under the lock.
    if (finished_.empty() && unjoined_ != 0) {
      lock.unlock();
      spin_until_finished();
      lock.lock();
    }
    // The token is only looked at when there is nothing to take, so an outcome already queued is
    // returned even after cancellation.
    while (finished_.empty()) {
      if (unjoined_ == 0) return std::nullopt;
      if (!wait_once(lock, waiters_, deadline, token)) return std::nullopt;
    }
    Completed<T> completed = std::move(finished_.front());
    finished_.pop_front();
    finished_count_.store(finished_.size(), std::memory_order_relaxed);
    --unjoined_;
    return completed;
  }

  std::size_t size() const noexcept {
    std::lock_guard lock(mutex_);
    return unjoined_;
  }

 private:
  // Spins for a few microseconds for a task about to finish: cheaper than
  // parking and being woken when the tasks are short.
  void spin_until_finished() const noexcept {
    constexpr int kSpins = 1000;
    for (int spin = 0; spin < kSpins; ++spin) {
      if (finished_count_.load(std::memory_order_acquire) != 0) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  mutable std::mutex mutex_;
  std::atomic<std::size_t> finished_count_{0};  // finished_.size(), readable without the mutex
  WaitList waiters_;                   // guarded by mutex_
  std::deque<Completed<T>> finished_;  // guarded by mutex_: in completion order
  // Includes tasks whose outcome waits in finished_; drops when join_next takes it.
  std::size_t unjoined_ = 0;           // guarded by mutex_
  std::size_t next_index_ = 0;         // guarded by mutex_
};

// A task of a set: reports its outcome to the set however it ends, also
// when it is cancelled before it starts.
template <class T, class Body>
class TaskSetTask final : public Task {
 public:
  TaskSetTask(Body body, CancelToken token, std::shared_ptr<TaskSetState<T>> set, std::size_t index)
      : body_(std::move(body)), token_(std::move(token)), set_(std::move(set)), index_(index) {}

  void run() override {
    std::optional<Outcome<T>> outcome;
    if (token_.is_cancelled()) {
      outcome.emplace(Outcome<T>::failure(std::make_exception_ptr(Cancelled(token_.reason()))));
    } else {
      CancelScope scope(token_);
      outcome.emplace(capture_outcome(*body_));
    }
    // Destroys the body and its captures before the outcome is published, so a joiner never sees a
    // result while its task still holds them.
    body_.reset();
    set_->finish(index_, std::move(*outcome));
  }

 private:
  std::optional<Body> body_;
  CancelToken token_;
  std::shared_ptr<TaskSetState<T>> set_;
  std::size_t index_;
};

}  // namespace detail

template <class T>
TaskSet<T>::TaskSet() : state_(std::make_shared<detail::TaskSetState<T>>()), token_(current_cancel_token().child()) {}

template <class T>
TaskSet<T>::~TaskSet() {
  token_.cancel();
}

template <class T>
TaskSet<T>& TaskSet<T>::operator=(TaskSet&& other) noexcept {
  // Without this test, assigning a set to itself would cancel its own tasks.
  if (this != &other) {
    token_.cancel();
    state_ = std::move(other.state_);
    token_ = std::move(other.token_);
  }
  return *this;
}

template <class T>
template <class F>
std::size_t TaskSet<T>::spawn(F&& body) {
  return spawn_with(std::forward<F>(body), &detail::submit);
}

template <class T>
template <class F>
std::size_t TaskSet<T>::spawn_now(F&& body) {
  return spawn_with(std::forward<F>(body), &detail::submit_now);
}

template <class T>
template <class F>
std::size_t TaskSet<T>::spawn_with(F&& body, void (*submit)(std::shared_ptr<detail::Task>)) {
  using Body = std::decay_t<F>;
  const std::size_t index = state_->add();
  try {
    CancelToken token = token_.child();
    // Read before token is moved into the task below. A task from spawn_now is never marked
    // stackful.
    const bool is_stackful = submit == &detail::submit && spawns_stackful(token);
    auto task = std::make_shared<detail::TaskSetTask<T, Body>>(Body(std::forward<F>(body)), std::move(token), state_,
                                                               index);
    task->is_stackful = is_stackful;
    submit(std::move(task));
  } catch (...) {
    // Takes back the count, not the index: if the spawn given index 3 fails, the next one gets 4
    // and no outcome ever carries 3.
    state_->forget_one();
    throw;
  }
  return index;
}

template <class T>
std::optional<Completed<T>> TaskSet<T>::join_next() {
  // Waits under the caller's token, not the set's, so cancel_all() does not by itself interrupt
  // the joining of the tasks it cancelled.
  return state_->join_next(Deadline::never(), current_cancel_token());
}

template <class T>
std::optional<Completed<T>> TaskSet<T>::join_next(Deadline deadline) {
  return state_->join_next(deadline, current_cancel_token());
}

template <class T>
std::size_t TaskSet<T>::size() const noexcept {
  // A moved-from set has no state and counts as empty.
  return state_ ? state_->size() : 0;
}

template <class T>
void TaskSet<T>::cancel_all() noexcept {
  token_.cancel();
}

template <class T>
T first_success(TaskSet<T>& set) {
  std::exception_ptr last_failure;
  // Without a deadline, nullopt can only mean that no task is left. If tasks 2, 0 and 1 fail in
  // that order, the failure of 1 is rethrown.
  while (auto completed = set.join_next()) {
    if (completed->outcome.has_value()) {
      set.cancel_all();
      return std::move(completed->outcome).value();
    }
    last_failure = completed->outcome.error();
  }
  if (!last_failure) throw std::invalid_argument("first_success: the task set is empty");
  std::rethrow_exception(last_failure);
}

}  // namespace tarnwick::runtime
