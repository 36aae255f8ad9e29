/*
 * Both wrappers leave the looping and timing to the resilience helpers: RetryTool turns its
 * options into a policy for retry_loop, and TimeoutTool hands a self-contained closure to
 * call_with_deadline. In each, the plain run goes through the held run and moves the value out.
 * The free functions turn settings given in seconds into clamped millisecond durations.
 */
#include "tarnwick/tools/wrappers/retry_tool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/resilience/deadline_call.hpp"
#include "tarnwick/resilience/retry.hpp"
#include "tarnwick/resilience/retry_loop.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::tools::wrappers {
namespace {

// The tool rule: the kind alone decides (a tool's provider failure is worth
// another attempt whatever its text).
bool is_worth_retrying(const core::Error& error) noexcept {
  const core::ErrorKind kind = error.kind();
  return kind == core::ErrorKind::kProvider || kind == core::ErrorKind::kRateLimited ||
         kind == core::ErrorKind::kTimeout;
}

resilience::RetryPolicy policy_of(const RetryToolOptions& options) {
  const double multiplier = options.multiplier >= 1.0 ? options.multiplier : 1.0;  // NaN too
  // The policy counts retries, not calls, so 3 attempts become max_times 2; the zero case is split
  // off because 0 - 1 would wrap to a huge count. With the default options the back-off bound is
  // 100 ms before the second attempt and 200 ms before the third.
  return resilience::RetryPolicy{
      .max_times = options.max_attempts == 0 ? 0 : options.max_attempts - std::size_t{1},
      .min_delay = options.initial_delay,
      .max_delay = options.max_delay,
      .factor = static_cast<float>(multiplier),
      .jitter = true,
      .full_jitter = true,
  };
}

}  // namespace

std::uint64_t whole_milliseconds(double seconds) noexcept {
  const double milliseconds = seconds * 1000.0;
  // Written as a negated comparison because NaN fails every ordering test; converting NaN, or a
  // negative value of -1 or below, to unsigned would be undefined.
  if (!(milliseconds > 0)) return 0;  // negative, zero or NaN
  // 2^64 as a double; anything at or past it saturates.
  if (milliseconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // In range by now, so the cast only drops the fraction: 1.2345 s gives 1234.
  return static_cast<std::uint64_t>(milliseconds);
}

RetryToolOptions retry_options_from_seconds(std::uint32_t max_attempts, double initial_delay_s, double max_delay_s,
                                            double multiplier) noexcept {
  return RetryToolOptions{
      .max_attempts = max_attempts == 0 ? 1 : max_attempts,
      .initial_delay = resilience::duration_from_ms(whole_milliseconds(initial_delay_s)),
      .max_delay = resilience::duration_from_ms(whole_milliseconds(max_delay_s)),
      .multiplier = multiplier,
  };
}

RetryTool::RetryTool(std::shared_ptr<core::Tool> inner, RetryToolOptions options)
    : inner_(std::move(inner)), options_(options) {}

core::Json RetryTool::do_run(core::Json arguments) { return std::move(*do_run_held(std::move(arguments)).value); }

core::HeldResult RetryTool::do_run_held(core::Json arguments) {
  // policy_of yields zero retries for both 0 and 1 attempts, so the loop could not tell them
  // apart; the zero case has to end here.
  if (options_.max_attempts == 0) throw core::Error::other("RetryTool: no attempts ran");
  // A tool honours the wait a service asks for, within max_delay.
  static constexpr resilience::RetryRules kRules{
      .is_retryable = is_worth_retrying, .retry_after = resilience::RetryAfterRule::kAtLeastWithinMaxDelay};
  // The arguments are captured by reference and not moved, since a later attempt needs them
  // intact.
  return resilience::retry_loop(policy_of(options_), kRules,
                                [&] { return inner_->run_held(arguments); });  // a copy per attempt
}

TimeoutTool::TimeoutTool(std::shared_ptr<core::Tool> inner, resilience::Duration timeout)
    : inner_(std::move(inner)), timeout_(timeout) {}

core::Json TimeoutTool::do_run(core::Json arguments) { return std::move(*do_run_held(std::move(arguments)).value); }

core::HeldResult TimeoutTool::do_run_held(core::Json arguments) {
  // The closure owns the arguments and a share of the inner tool, so work that outlasts the
  // deadline touches neither this wrapper nor the caller's stack. It is mutable so that it can
  // move the arguments out, which makes it good for one call.
  return resilience::call_with_deadline(timeout_, [inner = inner_, arguments = std::move(arguments)]() mutable {
    return inner->run_held(std::move(arguments));
  });
}

}  // namespace tarnwick::tools::wrappers
