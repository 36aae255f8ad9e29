// The fan-out of the evaluations: one task per case, a bound on the tasks in
// flight, results by case index, and a stop at the first failure. Unlike the
// kit's map_concurrent, which runs every item to its end, a failing case here
// ends the whole evaluation: nothing more is started and the cases still
// running are cancelled, since no report will be made of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "tarnwick/runtime/forced_unwind.hpp"
#include <exception>
#include <optional>
#include <vector>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/semaphore.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::retrieval {

// Runs run_case(index) for every index below `count`, at most
// max(max_concurrency, 1) at once (capped at the semaphore's largest count),
// each task spawned only once it holds its permit. Returns the results by
// index. When a case throws, no further case starts, the running ones are
// cancelled and waited for, and the failure of the first case to end with
// one is rethrown. A cancelled caller cancels the cases and gets the
// cancellation. `run_case` is called from several runtime workers at once.
template <class T, class RunCase>
std::vector<T> run_cases_until_failure(std::size_t count, std::uint64_t max_concurrency, RunCase run_case) {
  runtime::Semaphore permits(std::clamp<std::uint64_t>(max_concurrency, 1, runtime::Semaphore::kMaxPermits));
  runtime::TaskSet<T> tasks;
  std::vector<std::optional<T>> results(count);
  // Set by a failing case before it gives its permit back, so the spawning
  // loop, woken by that permit, sees it.
  std::atomic<bool> has_failed{false};
  std::exception_ptr first_failure;
  try {
    for (std::size_t index = 0; index < count && !has_failed.load(); ++index) {
      runtime::SemaphorePermit permit = permits.acquire();
      if (has_failed.load()) break;
      tasks.spawn([&run_case, &has_failed, index, permit = std::move(permit)]() mutable -> T {
        try {
          // A case may block where the kit cannot see (a Python callable, a
          // blocking client): its worker counts as blocked, so that
          // max_concurrency cases run at once whatever the number of cores.
          const runtime::BlockingRegion blocking;
          return run_case(index);
        } catch (...) {
          has_failed.store(true);
          throw;
        }
      });
    }
    while (auto completed = tasks.join_next()) {
      if (completed->outcome.has_value()) {
        results[completed->index] = std::move(completed->outcome).value();
      } else if (!first_failure) {
        first_failure = completed->outcome.error();
        tasks.cancel_all();
      }
    }
  } catch (tarnwick::runtime::ForcedUnwind&) {
    throw;
  } catch (...) {
    if (tarnwick::runtime::forced_unwind_caught()) throw;
    // The tasks refer to `run_case` and `has_failed`: they must end before we go.
    tasks.cancel_all();
    runtime::CancelScope uninterrupted(runtime::CancelToken::never());
    while (tasks.join_next()) {
    }
    throw;
  }
  // Cases stopped by the caller's own cancellation are no failures of theirs.
  runtime::current_cancel_token().throw_if_cancelled();
  if (first_failure) std::rethrow_exception(first_failure);
  std::vector<T> ordered;
  ordered.reserve(count);
  for (std::optional<T>& result : results) ordered.push_back(std::move(*result));
  return ordered;
}

}  // namespace tarnwick::retrieval
