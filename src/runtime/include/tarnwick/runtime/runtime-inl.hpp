// Inline bodies of runtime.hpp.
#pragma once

namespace tarnwick::runtime {

namespace detail {

// Runs after a successful claim(), so body_ is still set. Both paths destroy the body first and
// settle the future last.
template <class T, class Body>
void SpawnedTask<T, Body>::run() {
  if (token_.is_cancelled()) {
    // Cancelled before it started: the body never runs.
    body_.reset();
    this->set_exception(std::make_exception_ptr(Cancelled(token_.reason())));
    return;
  }
  // Declared outside the block so that the result survives it: the token scope and any
  // BlockingRegion have ended before set_outcome publishes it.
  std::optional<Outcome<T>> outcome;
  {
    // Waits inside the body observe token_, and a nested spawn() derives its child token from it.
    CancelScope scope(token_);
    if (is_blocking) {
      BlockingRegion region;
      outcome.emplace(capture_outcome(*body_));
    } else {
      outcome.emplace(capture_outcome(*body_));
    }
    // What the body captured is released before the waiter wakes.
    body_.reset();
  }
  this->set_outcome(std::move(*outcome));
}

template <class F>
auto spawn_with_token(F&& body, CancelToken token, bool is_blocking,
                      void (*submit_task)(std::shared_ptr<Task>) = &submit, bool is_stackful = false)
    -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
  using Body = std::decay_t<F>;
  using Result = std::invoke_result_t<Body&>;
  // One object is both the queued task and the future's state, so it lives on in the queue if the
  // handle is dropped.
  auto task = std::make_shared<SpawnedTask<Result, Body>>(Body(std::forward<F>(body)), token);
  // Both flags are set before submission, since another thread may run the task before submit_task
  // returns.
  task->is_blocking = is_blocking;
  task->is_stackful = is_stackful;
  Future<Result> future{std::shared_ptr<FutureState<Result>>(task)};
  submit_task(std::move(task));
  return JoinHandle<Result>(std::move(future), std::move(token));
}

}  // namespace detail

template <class F>
auto spawn(F&& body) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
  CancelToken token = current_cancel_token().child();
  // Read before the call below, whose arguments move the token away and are evaluated in no fixed
  // order.
  const bool is_stackful = spawns_stackful(token);
  return detail::spawn_with_token(std::forward<F>(body), std::move(token), false, &detail::submit, is_stackful);
}

template <class F>
auto spawn_detached(F&& body) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
  return detail::spawn_with_token(std::forward<F>(body), CancelToken(), false);
}

template <class F>
auto spawn_stackful_detached(F&& body) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
  return detail::spawn_with_token(std::forward<F>(body), CancelToken(), false, &detail::submit,
                                  detail::are_stackful_tasks_on());
}

template <class F>
auto spawn_blocking(F&& body) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
  return detail::spawn_with_token(std::forward<F>(body), current_cancel_token().child(), true);
}

template <class F>
auto spawn_now(F&& body) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
  // is_blocking stays false because submit_now already counts the thread as blocked.
  return detail::spawn_with_token(std::forward<F>(body), current_cancel_token().child(), false, &detail::submit_now);
}

}  // namespace tarnwick::runtime
