// The concurrent dispatch of tool calls: apart from the chat batch, each
// instantiating the shared batch runner for its own item type.
#include "tarnwick/agents/concurrent.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "concurrent_items.hpp"

namespace tarnwick::agents {

using detail::check_concurrency;
using detail::run_items;

// Calls naming the same tool share its one object, so its run may be entered by several threads at
// once.
std::vector<ItemOutcome<core::BoxedJson>> tool_dispatch_concurrent_run(std::shared_ptr<const ToolMap> tools,
                                                                       std::vector<ToolCallRequest> calls,
                                                                       std::uint64_t max_concurrency,
                                                                       FailurePolicy policy) {
  if (calls.empty()) return {};
  check_concurrency(max_concurrency, "tool_dispatch_concurrent");
  const std::size_t count = calls.size();
  auto run = [tools = std::move(tools), calls = std::move(calls)](std::size_t index) mutable -> core::BoxedJson {
    ToolCallRequest& call = calls[index];
    const auto found = tools->find(call.name);
    // run_one catches this and stores it as the call's outcome; other calls go on, unless
    // kStopAfterFailure cancels the later ones.
    if (found == tools->end()) throw core::Error::other(fmt::format("unknown tool `{}`", call.name));
    // The arguments can be moved out because next.fetch_add hands out each index once.
    return found->second->run(std::move(*call.arguments));
  };
  // With 5 calls and a limit of 3, this thread and two helpers share the work.
  return run_items<core::BoxedJson>(count, max_concurrency, policy, std::move(run), "tool task join");
}

}  // namespace tarnwick::agents
