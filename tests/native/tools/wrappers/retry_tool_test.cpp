/*
 * Tests a wrapper that repeats failed calls and one that puts a deadline on a call, both around a
 * scripted inner tool. The script decides by call number whether to fail, sleep or answer, and the
 * recorded call count shows how many attempts were really made. Sleeps go through the runtime, so
 * cancelling a call can wake them; the deadline and cancellation tests rely on that. The last test
 * stacks the two wrappers, with the retry on the outside.
 */
#include "tarnwick/tools/wrappers/retry_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "scripted_tool.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::tools::wrappers {
namespace {

using std::chrono::milliseconds;
using testing::ScriptedTool;

// Fails with `error` for the first `failures` calls, then answers "ok".
std::shared_ptr<ScriptedTool> failing(int failures, core::Error error) {
  return std::make_shared<ScriptedTool>([failures, error](int call, const core::Json&) -> core::Json {
    if (call < failures) throw error;
    return "ok";
  });
}

// Tiny delays keep the tests fast. The 2 ms maximum also limits how long a retry-after may be
// before the wrapper gives up.
RetryToolOptions quick(std::uint32_t attempts) {
  return RetryToolOptions{.max_attempts = attempts, .initial_delay = milliseconds(1), .max_delay = milliseconds(2)};
}

// An unexpected success yields "(no error)", which matches none of the expected messages.
std::string message_of(core::Tool& tool) {
  try {
    tool.run(core::Json::object());
  } catch (const core::Error& error) {
    return error.what();
  }
  return "(no error)";
}

// Provider, rate limit and timeout errors use up all 3 attempts; the other kinds stop after the
// first.
TEST(RetryTool, RetriesExactlyTheTransientKinds) {
  struct Case {
    core::Error error;
    int expected_calls;
  };
  const Case cases[] = {
      {core::Error::provider("400 Bad Request"), 3},
      {core::Error::rate_limited(std::nullopt), 3},
      {core::Error::timeout(), 3},
      {core::Error::invalid_input("python_repl: empty code"), 1},
      {core::Error::tool_failed("t", "boom"), 1},
      {core::Error::other("spawn x: no such file"), 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.error.what());
    // Ten scripted failures outlast the 3 attempts, so success cannot end the loop. The caller
    // must then see the inner error's text unchanged.
    auto inner = failing(10, test.error);
    RetryTool retry(inner, quick(3));
    EXPECT_EQ(message_of(retry), std::string(test.error.what()));
    EXPECT_EQ(inner->calls(), test.expected_calls);
  }
}

// Calls 0 and 1 fail and call 2 answers, so the success comes on the last attempt allowed.
TEST(RetryTool, ReturnsTheFirstSuccessAndForwardsTheSchema) {
  auto inner = failing(2, core::Error::provider("503 Service Unavailable"));
  RetryTool retry(inner, quick(3));
  EXPECT_EQ(retry.name(), "scripted");
  EXPECT_EQ(retry.run(core::Json::object()), core::Json("ok"));
  EXPECT_EQ(inner->calls(), 3);
}

// The inner tool would succeed at once, so the error shows that it was never called.
TEST(RetryTool, WithNoAttemptsRunsNothing) {
  auto inner = failing(0, core::Error::timeout());
  RetryTool retry(inner, quick(0));
  EXPECT_EQ(message_of(retry), "other: RetryTool: no attempts ran");
  EXPECT_EQ(inner->calls(), 0);
}

// With an initial delay of 0, the gap of 120 ms has to come from the error itself. The maximum
// delay of 5000 ms leaves room for it.
TEST(RetryTool, WaitsAtLeastTheRetryAfterOfARateLimitedError) {
  auto inner = failing(1, core::Error::rate_limited(120));
  RetryTool retry(inner, RetryToolOptions{.max_attempts = 2, .initial_delay = milliseconds(0), .max_delay = milliseconds(5000)});
  EXPECT_EQ(retry.run(core::Json::object()), core::Json("ok"));
  const auto starts = inner->starts();
  ASSERT_EQ(starts.size(), 2u);
  // A start time is taken before the script throws, so the gap between two starts includes the
  // whole wait.
  EXPECT_GE(starts[1] - starts[0], milliseconds(120));
}

// 60000 ms is far above the 2 ms maximum. The wait is not shortened to fit: the error goes
// straight to the caller after one call.
TEST(RetryTool, ARetryAfterBeyondTheLongestSleepEndsTheRetries) {
  auto inner = failing(5, core::Error::rate_limited(60'000));
  RetryTool retry(inner, quick(5));
  EXPECT_EQ(message_of(retry), "rate limited (retry after 60000ms)");
  EXPECT_EQ(inner->calls(), 1);
}

TEST(RetryTool, CancellingTheCallEndsItsSleep) {
  auto inner = failing(10, core::Error::timeout());
  auto retry = std::make_shared<RetryTool>(
      inner, RetryToolOptions{.max_attempts = 5, .initial_delay = std::chrono::hours(1), .max_delay = std::chrono::hours(1)});
  runtime::JoinHandle<core::Json> call = runtime::spawn([retry] { return retry->run(core::Json::object()); });
  while (inner->calls() == 0) runtime::sleep_for(milliseconds(1));
  // Cancelling only after the first attempt has begun makes the final count of 1 certain to
  // include it; the hour of delay rules out a second attempt.
  call.cancel();
  EXPECT_THROW(call.get(), core::Error);
  EXPECT_EQ(inner->calls(), 1);
}

// Fractions are cut, not rounded: 2.0009 s is 2000.9 ms and gives 2000. Negative values and NaN
// become 0, and a value too large for 64 bits becomes the maximum.
TEST(RetryOptions, SecondsBecomeWholeMillisecondsAsThePythonClassTakesThem) {
  EXPECT_EQ(whole_milliseconds(2.0009), 2000u);
  EXPECT_EQ(whole_milliseconds(0.0005), 0u);
  EXPECT_EQ(whole_milliseconds(-1.0), 0u);
  EXPECT_EQ(whole_milliseconds(std::nan("")), 0u);
  EXPECT_EQ(whole_milliseconds(1e300), std::numeric_limits<std::uint64_t>::max());
  // This conversion raises 0 attempts to 1, unlike options filled in directly, where 0 runs
  // nothing.
  const RetryToolOptions options = retry_options_from_seconds(0, 0.1, 5.0, 0.5);
  EXPECT_EQ(options.max_attempts, 1u);
  EXPECT_EQ(options.initial_delay, milliseconds(100));
  EXPECT_EQ(options.max_delay, milliseconds(5000));
}

TEST(TimeoutTool, ACallPastItsDeadlineIsCancelledAndTimesOut) {
  auto inner = std::make_shared<ScriptedTool>([](int, const core::Json&) -> core::Json {
    runtime::sleep_for(std::chrono::hours(1));  // wakes when the deadline cancels it
    return "late";
  });
  // The deadline of 20 ms passes long before the inner sleep of an hour would end.
  TimeoutTool timeout(inner, milliseconds(20));
  EXPECT_EQ(message_of(timeout), "request timed out");
}

// A deadline of zero does not refuse the call up front. An answer given without waiting still gets
// through, while a 10 ms sleep is enough to time out.
TEST(TimeoutTool, AZeroTimeoutStillAnswersACallThatNeverWaits) {
  auto quick_inner = std::make_shared<ScriptedTool>([](int, const core::Json&) -> core::Json { return 7; });
  TimeoutTool timeout(quick_inner, milliseconds(0));
  EXPECT_EQ(timeout.run(core::Json::object()), core::Json(7));
  auto waiting = std::make_shared<ScriptedTool>([](int, const core::Json&) -> core::Json {
    runtime::sleep_for(milliseconds(10));
    return 7;
  });
  TimeoutTool zero(waiting, milliseconds(0));
  EXPECT_EQ(message_of(zero), "request timed out");
}

// The missed deadline surfaces as a timeout error, which is one of the retried kinds. Call 0
// oversleeps its 20 ms, and later calls answer at once.
TEST(RetryTool, AroundATimeoutRetriesEachMissedDeadline) {
  auto slow = std::make_shared<ScriptedTool>([](int call, const core::Json&) -> core::Json {
    if (call == 0) runtime::sleep_for(std::chrono::hours(1));
    return "second time lucky";
  });
  RetryTool retry(std::make_shared<TimeoutTool>(slow, milliseconds(20)), quick(3));
  EXPECT_EQ(retry.run(core::Json::object()), core::Json("second time lucky"));
  EXPECT_GE(slow->calls(), 2);  // a loaded machine may let a quick attempt miss its deadline too
}

}  // namespace
}  // namespace tarnwick::tools::wrappers
