/*
 * Sends a batch of conversations to one chat model and returns an outcome for each in input order,
 * keeping a failed call as its item's error instead of throwing.
 */
#include "tarnwick/agents/concurrent.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "concurrent_items.hpp"

namespace tarnwick::agents {

using detail::check_concurrency;
using detail::run_items;

std::vector<ItemOutcome<core::ChatResponse>> batch_concurrent(std::shared_ptr<core::ChatModel> model,
                                                              std::vector<std::vector<core::Message>> inputs,
                                                              const core::ChatOptions& options,
                                                              std::uint64_t max_concurrency, FailurePolicy policy) {
  if (inputs.empty()) return {};
  // Zero passes the check, and run_items then runs the items one at a time on this thread.
  check_concurrency(max_concurrency, "batch_concurrent");
  // Taken now, since the capture below moves inputs away.
  const std::size_t count = inputs.size();
  // Each conversation is taken by the one task of its index.
  auto run = [model = std::move(model), inputs = std::move(inputs), options](std::size_t index) mutable {
    return model->invoke(std::move(inputs[index]), options);
  };
  return run_items<core::ChatResponse>(count, max_concurrency, policy, std::move(run), "batch task join");
}

}  // namespace tarnwick::agents
