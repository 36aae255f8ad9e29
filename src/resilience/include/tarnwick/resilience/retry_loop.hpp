// The one retry loop: calls an attempt until it succeeds, fails for good or
// its schedule (BackoffSchedule) runs out. The retrying chat model, the
// retrying embedder and RetryTool differ only in the rules they pass: which
// failures are worth another attempt, and whether a wait the failure asks
// for (a 429's Retry-After, core::Error::retry_after_ms) counts.
//
// The failure that ends the loop is rethrown as it came. The caller's
// cancellation ends it at once, with no retry and no report. The schedule
// is built at the first retryable failure, so a call that succeeds at once
// costs nothing more than the attempt. Waits sleep on the kit's timer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "tarnwick/core/error.hpp"
#include "tarnwick/resilience/retry.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::resilience {

// How a wait that a failure asks for counts.
enum class RetryAfterRule {
  kIgnored,  // the schedule alone decides
  // The wait is at least the one asked for: calling sooner only wastes an
  // attempt. A failure that asks for more than max_delay ends the loop, as
  // waiting that long would break the bound the caller set.
  kAtLeastWithinMaxDelay,
};

struct RetryRules {
  bool (*is_retryable)(const core::Error& error) noexcept;
  RetryAfterRule retry_after = RetryAfterRule::kIgnored;
  // Told of each failure before the loop decides on it, when set: whether it
  // is retryable, and `context` as given here.
  void (*report)(const void* context, const core::Error& error, bool is_retryable) = nullptr;
  const void* context = nullptr;
};

template <typename Attempt>
auto retry_loop(const RetryPolicy& policy, const RetryRules& rules, Attempt&& attempt) -> decltype(attempt()) {
  std::optional<BackoffSchedule> schedule;
  for (;;) {
    std::optional<Duration> wait;
    try {
      return attempt();
    } catch (const core::Error& error) {
      if (runtime::current_cancel_token().is_cancelled()) throw;
      const bool is_retryable = rules.is_retryable(error);
      if (rules.report != nullptr) rules.report(rules.context, error, is_retryable);
      if (!is_retryable) throw;
      if (!schedule) schedule.emplace(policy, fresh_backoff_seed());
      wait = schedule->next_wait();
      if (!wait) throw;
      if (rules.retry_after == RetryAfterRule::kAtLeastWithinMaxDelay) {
        if (const std::optional<std::uint64_t> retry_after_ms = error.retry_after_ms()) {
          const Duration asked = duration_from_ms(*retry_after_ms);
          if (asked > policy.max_delay) throw;
          wait = std::max(*wait, asked);
        }
      }
    }
    // Outside the handler: the failure is not kept alive across the wait.
    runtime::sleep_for(*wait);
  }
}

}  // namespace tarnwick::resilience
