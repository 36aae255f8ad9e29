/*
 * Sends lists of tool calls through tool_dispatch_concurrent_run and checks that each outcome sits
 * at the index of its call. One scripted tool plays all the parts: its JSON arguments say how long
 * to sleep and whether to answer or throw. A shared counter shows how many calls really started,
 * and text_of flattens an outcome to a string so that results and errors compare alike.
 */
#include "tarnwick/fanout/batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scripted_chat_model.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::fanout {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::RecordingTool;

// A tool that answers its "value", throws its "error" as a core error, or
// "panic" as anything else, after sleeping "ms" milliseconds.
std::shared_ptr<const core::ToolMap> tools_with_counter(std::atomic<int>& runs) {
  // The lambda holds `runs` by reference, so the caller's counter must outlive the returned map.
  auto tool = std::make_shared<RecordingTool>(
      core::ToolSchema{"t", "test tool", Json{{"type", "object"}}}, [&runs](const Json& arguments) -> Json {
        // Counted before the sleep and the throws, so a call that fails or is cancelled in its
        // sleep still counts as started.
        runs.fetch_add(1);
        runtime::sleep_for(std::chrono::milliseconds(arguments.value("ms", 0)));
        if (arguments.contains("error")) throw core::Error::provider(arguments["error"].get<std::string>());
        // Not a core::Error, so it tests how the dispatcher wraps a foreign exception, whereas the
        // line above tests that a core error keeps its kind.
        if (arguments.contains("panic")) throw std::logic_error(arguments["panic"].get<std::string>());
        return arguments.value("value", Json());
      });
  auto map = std::make_shared<core::ToolMap>();
  map->emplace("t", tool);
  return map;
}

std::string text_of(const ItemOutcome<core::BoxedJson>& outcome) {
  if (const auto* error = std::get_if<core::Error>(&outcome)) return std::string("error: ") + error->what();
  return std::get<core::BoxedJson>(outcome)->dump();
}

TEST(ToolDispatchConcurrent, EveryFailureStaysInItsOwnSlot) {
  std::atomic<int> runs{0};
  std::vector<ToolCallRequest> calls = {
      {"t", Json{{"value", 1}, {"ms", 60}}},
      {"t", Json{{"panic", "broke"}}},
      {"u", Json::object()},
      {"t", Json{{"error", "refused"}, {"ms", 30}}},
      {"t", Json{{"value", "last"}}},
  };
  const auto outcomes = tool_dispatch_concurrent_run(tools_with_counter(runs), calls, 3);
  ASSERT_EQ(outcomes.size(), 5U);
  EXPECT_EQ(text_of(outcomes[0]), "1");
  // Only the start is fixed here; the next check looks for the exception's own text anywhere after
  // it.
  EXPECT_EQ(text_of(outcomes[1]).rfind("error: other: tool task join: ", 0), 0U) << text_of(outcomes[1]);
  EXPECT_NE(text_of(outcomes[1]).find("broke"), std::string::npos);
  EXPECT_EQ(text_of(outcomes[2]), "error: other: unknown tool `u`");
  EXPECT_EQ(text_of(outcomes[3]), "error: provider error: refused");
  EXPECT_EQ(text_of(outcomes[4]), "\"last\"");
  // Five calls but four runs, because the unknown tool `u` has nothing to run.
  EXPECT_EQ(runs.load(), 4);
}

TEST(ToolDispatchConcurrent, StoppingAfterAFailureKeepsTheEarlierItemsRunning) {
  std::atomic<int> runs{0};
  // The second call fails late, the fourth early: the fourth's failure
  // cancels what comes after it, the second still runs to its failure.
  std::vector<ToolCallRequest> calls = {
      {"t", Json{{"value", 0}}},
      {"t", Json{{"error", "second"}, {"ms", 150}}},
      {"t", Json{{"value", 2}}},
      {"t", Json{{"error", "fourth"}}},
      {"t", Json{{"value", 4}, {"ms", 5000}}},
  };
  // With a concurrency of 5 no call has to wait for another to finish. The failure at index 3
  // comes at once and cancels index 4 in its 5000 ms sleep, while index 1, which lies before it,
  // goes on to its own failure at 150 ms.
  const auto outcomes = tool_dispatch_concurrent_run(tools_with_counter(runs), calls, 5, FailurePolicy::kStopAfterFailure);
  EXPECT_EQ(text_of(outcomes[1]), "error: provider error: second");
  EXPECT_EQ(text_of(outcomes[3]), "error: provider error: fourth");
  EXPECT_EQ(text_of(outcomes[4]), "error: cancelled");

  // The first batch used the same counter, so it has to start again from zero.
  runs = 0;
  const auto serial = tool_dispatch_concurrent_run(tools_with_counter(runs), calls, 1, FailurePolicy::kStopAfterFailure);
  // One at a time, index 0 succeeds and index 1 fails, which makes two runs; index 2 is reported
  // as cancelled without having run.
  EXPECT_EQ(runs.load(), 2);  // nothing after the first failure starts
  EXPECT_EQ(text_of(serial[0]), "0");
  EXPECT_EQ(text_of(serial[2]), "error: cancelled");
}

TEST(ToolDispatchConcurrent, AConcurrencyBeyondTheSemaphoreIsRefused) {
  std::atomic<int> runs{0};
  // An empty batch returns before the concurrency is judged, so even a value that is too large
  // passes.
  EXPECT_TRUE(tool_dispatch_concurrent_run(tools_with_counter(runs), {}, kMaxBatchConcurrency + 1).empty());
  EXPECT_THROW(tool_dispatch_concurrent_run(tools_with_counter(runs), {{"t", Json::object()}}, kMaxBatchConcurrency + 1),
               core::Error);
  // The limit itself is still accepted; only values above it are refused.
  EXPECT_EQ(tool_dispatch_concurrent_run(tools_with_counter(runs), {{"t", Json::object()}}, kMaxBatchConcurrency).size(),
            1U);
}

}  // namespace
}  // namespace tarnwick::fanout
