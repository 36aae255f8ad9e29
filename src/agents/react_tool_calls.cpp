// Answering one reply's tool calls, on helpers when several may run at once:
// shared by the "tools" node of the graph and the event stream.
#include "tarnwick/agents/react_nodes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include "tarnwick/runtime/forced_unwind.hpp"
#include <exception>
#include <utility>

#include "tarnwick/agents/agent_update.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/helper_drain.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::agents {

namespace {

using core::Message;
using graph::Json;

// One call's result message; the call's arguments are handed to the tool.
Message run_one_call(const ToolMap& tools, core::ToolCall& call) {
  ToolCallAnswer answer = answer_tool_call(tools, call.name, std::move(*call.arguments));
  return tool_message(call.id, std::move(answer.content));
}

// The calls of one reply, shared by the threads that run them: each takes
// the next call not yet taken, so calls start in call order. Helpers own it
// with the caller, so a helper that starts late (the runtime was busy) finds
// nothing left and no one waits for it.
struct CallBatch {
  std::shared_ptr<const ToolMap> tools;
  std::vector<core::ToolCall> calls;
  std::vector<std::optional<Message>> results;
  std::atomic<std::size_t> next{0};

  // Runs calls until none is left; returns how many this thread ran.
  std::size_t drain() {
    std::size_t ran = 0;
    for (std::size_t call_idx = next.fetch_add(1); call_idx < calls.size(); call_idx = next.fetch_add(1)) {
      results[call_idx].emplace(run_one_call(*tools, calls[call_idx]));
      ++ran;
    }
    return ran;
  }
};

}  // namespace

std::string tool_call_over_limit_text() {
  return fmt::format("error: too many tool calls in one reply; only the first {} were run", kMaxToolCallsPerReply);
}

ToolCallAnswer answer_tool_call(const ToolMap& tools, const std::string& name, core::Json arguments) {
  const auto found = tools.find(name);
  if (found == tools.end()) return {fmt::format("error: unknown tool `{}`", name), true};
  try {
    return {tool_output_text(found->second->run(std::move(arguments))), false};
  } catch (const core::Error& error) {
    return {fmt::format("error: {}", error.display_text()), true};
  } catch (tarnwick::runtime::ForcedUnwind&) {
    throw;
  } catch (...) {
    if (tarnwick::runtime::forced_unwind_caught()) throw;
    // A tool that broke its contract: the call is still answered, so that
    // the next request is one a provider accepts.
    const std::string what = core::describe_exception(std::current_exception());
    TARNWICK_WARN(kReactTraceTarget, "tool join failed", {"error", what});
    return {fmt::format("error: tool `{}` panicked: {}", name, what), true};
  }
}

std::string tool_output_text(Json result) {
  if (result.is_string()) return std::move(result.get_ref<std::string&>());
  return core::to_json_text(result);
}

std::vector<Message> run_tool_calls(std::shared_ptr<const ToolMap> tools, std::vector<core::ToolCall> calls,
                                    std::size_t concurrency) {
  auto batch = std::make_shared<CallBatch>();
  batch->tools = std::move(tools);
  batch->calls = std::move(calls);
  batch->results.resize(batch->calls.size());
  const std::size_t call_count = batch->calls.size();
  const std::size_t runners = std::min(std::max<std::size_t>(concurrency, 1), call_count);
  // Helpers on the runtime for calls that wait (a request, a sleep).
  runtime::drain_with_helpers(call_count, runners, [batch] { return batch->drain(); });
  runtime::current_cancel_token().throw_if_cancelled();
  std::vector<Message> messages;
  messages.reserve(call_count);
  for (std::optional<Message>& result : batch->results) messages.push_back(std::move(*result));
  return messages;
}

std::uint64_t tool_call_duration_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace tarnwick::agents
