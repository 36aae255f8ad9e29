// A deadline on one call of anything: the call runs as a task of its own
// whose cancel token expires at the deadline, and the caller waits for it no
// longer than that. The timeout decorators of chat models and embedders and
// the timeout tool share it.
//
//   Json result = call_with_deadline(timeout, [tool, arguments] { return tool->run(arguments); });
//
// Expiry stops native work where it can (its waits wake, an HTTP transfer
// aborts); work that no token stops (a Python callable, a request hook)
// finishes in the background with its result dropped, while the caller
// already has its time-out. A result the call finished with stands, even
// when the deadline passed meanwhile, failures included, except the
// cancellation its own deadline caused, which is the timeout. A zero timeout
// runs the call on the calling thread and ends it at its first wait: a call
// that never waits (a cache hit, a Python callable) still returns its result.
//
// Thread safety: each call is independent; `call` must own what it uses.
#pragma once

#include <optional>
#include <utility>

#include "tarnwick/core/error.hpp"
#include "tarnwick/resilience/duration.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::resilience {
namespace detail {

// A zero timeout puts the deadline at the moment the call starts: the inner
// call runs on this thread and may finish if it never has to wait (a Python
// callable, a cache hit); its first wait in the kit ends it. The ticker runs
// at that first wait (a wait that ends while it spins is no wait at all) and
// cancels the call's token, so every wait of the call throws from then on.
template <typename Call>
auto call_without_waiting(Call& call) -> decltype(call()) {
  const runtime::CancelToken callers = runtime::current_cancel_token();
  runtime::CancelScope scope;
  runtime::CancelToken token = scope.token();
  runtime::WaitTicker first_wait(
      runtime::Clock::duration::zero(), [](void* context) { static_cast<runtime::CancelToken*>(context)->cancel(); },
      &token);
  try {
    return call();
  } catch (const core::Error& error) {
    const bool was_stopped_here = token.is_cancelled() && !callers.is_cancelled();
    if (!(was_stopped_here && error.kind() == core::ErrorKind::kCancelled)) throw;
  }
  throw core::Error::timeout();
}

}  // namespace detail

// Runs `call` (which owns everything it uses) under a deadline `timeout` from
// now (saturated: a deadline beyond the clock's range never passes).
//
// The call runs as a task of its own whose token expires at the deadline, and
// this thread waits for it no longer than that. So native work is stopped at
// the deadline (its waits wake, an HTTP transfer aborts), and work that no
// token can stop (a Python callable, a request hook) is left to finish in the
// background with its result dropped: the caller gets the timeout at the
// deadline all the same. Whatever the call finished with before is returned
// or rethrown as it came, except the failure its own deadline caused, which
// is the timeout whatever the inner made of it.
template <typename Call>
auto call_with_deadline(Duration timeout, Call call) -> decltype(call()) {
  using Result = decltype(call());
  const runtime::Deadline deadline = runtime::Deadline::after(timeout);
  if (deadline.has_passed()) return detail::call_without_waiting(call);
  std::optional<runtime::JoinHandle<Result>> task;
  {
    runtime::CancelScope expiring(deadline);
    // A thread of its own at once: a call left running past its deadline
    // (Python work no token stops) must not hold a worker that later calls
    // queue behind.
    task.emplace(runtime::spawn_now(std::move(call)));
  }
  // The result that is there when the deadline passes stands.
  if (!task->wait(deadline) && !task->is_finished()) {
    task->cancel();
    throw core::Error::timeout();
  }
  runtime::Outcome<Result> outcome = task->outcome();
  if (outcome.has_value()) return std::move(outcome).value();
  try {
    std::rethrow_exception(outcome.error());
  } catch (const core::Error& error) {
    const bool is_expired = deadline.has_passed() && !runtime::current_cancel_token().is_cancelled();
    if (is_expired && error.kind() == core::ErrorKind::kCancelled) throw core::Error::timeout();
    throw;
  }
}

}  // namespace tarnwick::resilience
