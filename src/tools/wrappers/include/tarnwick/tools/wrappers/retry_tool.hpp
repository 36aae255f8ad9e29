// Wrappers that make any tool sturdier without changing what the model sees
// (both forward the inner tool's schema): RetryTool calls the inner tool
// again after a transient failure, TimeoutTool bounds each call by a
// deadline. Put a retry around a timeout: every attempt is bounded, and a
// missed deadline is itself worth another attempt.
//
// Retrying repeats a tool's effects: wrap only tools whose calls may run
// twice (a search, a read), not a webhook, a mail or a file write.
//
// Thread safety: both hold only their settings and the inner tool; calls
// share nothing and may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "tarnwick/core/tool.hpp"
#include "tarnwick/resilience/duration.hpp"

namespace tarnwick::tools::wrappers {

struct RetryToolOptions {
  std::uint32_t max_attempts = 3;  // calls of the inner tool, the first included; 0 runs none
  resilience::Duration initial_delay = std::chrono::milliseconds(100);  // the first back-off's bound
  resilience::Duration max_delay = std::chrono::milliseconds(5000);     // bound of the later ones
  double multiplier = 2.0;  // growth of the bound per attempt; below 1.0 (or NaN) is taken as 1.0
};

// Whole milliseconds of `seconds`, truncated: negative or NaN gives 0, beyond
// the unsigned 64-bit range the largest value. How settings given in seconds
// (from Python) become durations.
std::uint64_t whole_milliseconds(double seconds) noexcept;

// The settings as the Python class takes them: max_attempts 0 is taken as 1,
// the delays in seconds as whole_milliseconds reads them.
RetryToolOptions retry_options_from_seconds(std::uint32_t max_attempts, double initial_delay_s, double max_delay_s,
                                            double multiplier) noexcept;

// Transient failures are exactly Provider, RateLimited and Timeout errors;
// any other is returned at once. Before attempt n+1 the call sleeps a random
// time below the attempt's bound ("full jitter": initial_delay, then each
// bound times multiplier, capped at max_delay), and never less than a
// rate-limited error's retry-after; a retry-after beyond max_delay ends the
// retries with that error. The last attempt's failure is returned unchanged;
// with max_attempts 0, Other "RetryTool: no attempts ran". Cancelling the
// call cancels the attempt in progress and any sleep.
class RetryTool final : public core::Tool {
 public:
  RetryTool(std::shared_ptr<core::Tool> inner, RetryToolOptions options);

  core::ToolSchema schema() const override { return inner_->schema(); }

 private:
  core::Json do_run(core::Json arguments) override;
  core::HeldResult do_run_held(core::Json arguments) override;  // the inner result's hold goes with it

  const std::shared_ptr<core::Tool> inner_;
  const RetryToolOptions options_;
};

// Each call has `timeout` to finish: past it the call is cancelled (SQLite
// interrupted, a child process killed, an HTTP transfer aborted) and the
// result is Timeout ("request timed out"). Work no token stops (a Python
// function tool) finishes in the background and its result is dropped. A
// result there when the deadline passes stands. A zero timeout still returns
// the result of a call that never has to wait.
class TimeoutTool final : public core::Tool {
 public:
  TimeoutTool(std::shared_ptr<core::Tool> inner, resilience::Duration timeout);

  core::ToolSchema schema() const override { return inner_->schema(); }

 private:
  core::Json do_run(core::Json arguments) override;
  core::HeldResult do_run_held(core::Json arguments) override;  // the inner result's hold goes with it

  const std::shared_ptr<core::Tool> inner_;
  const resilience::Duration timeout_;
};

}  // namespace tarnwick::tools::wrappers
