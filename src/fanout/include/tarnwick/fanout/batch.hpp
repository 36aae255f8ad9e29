// Bounded parallel batches for callers outside the agent loops: many
// conversations sent to one chat model, and many tool calls routed to tools
// by name. Each returns one outcome per input, in input order, whatever the
// order in which the work finished; a failing item fills its own slot and
// disturbs no other.
//
//   auto outcomes = batch_concurrent(model, std::move(conversations), {}, 8);
//   for (auto& outcome : outcomes) if (auto* reply = std::get_if<core::ChatResponse>(&outcome)) ...
//
// At most max(max_concurrency, 1) items run at once: the calling thread and
// up to max_concurrency - 1 helper tasks take items in input order from one
// shared index, so a long batch never means a task or a thread per waiting
// item, and items that never wait (a Python function) cost no hand-over.
// The caller's cancel token cancels every item; a cancelled caller gets
// runtime::Cancelled.
//
// Thread safety: any thread; the model and the tools are called from
// several runtime workers at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::fanout {

// The largest concurrency accepted: the permit count of the kit's semaphore.
inline constexpr std::uint64_t kMaxBatchConcurrency = (std::uint64_t{1} << 61) - 1;

template <class T>
using ItemOutcome = std::variant<T, core::Error>;

enum class FailurePolicy {
  kRunAll,          // every item runs to its end
  kStopAfterFailure,  // after a failure, the items after it that have not started never start, and those
                      // running are cancelled (their slots hold "cancelled"); the items before it run on, so
                      // the failure with the lowest index is the one it would be if all had run
};

// One model call per conversation, each with its own copy of `options`.
// A model call's failure is its slot's error; a task that ended otherwise
// (anything but the model's error) is "batch task join: {}" in its own
// slot. Throws core::Error::invalid_input for a max_concurrency above
// kMaxBatchConcurrency, before any call (no inputs: an empty list at once).
std::vector<ItemOutcome<core::ChatResponse>> batch_concurrent(std::shared_ptr<core::ChatModel> model,
                                                              std::vector<std::vector<core::Message>> inputs,
                                                              const core::ChatOptions& options,
                                                              std::uint64_t max_concurrency,
                                                              FailurePolicy policy = FailurePolicy::kRunAll);

// One tool call: the name of the tool to run and its arguments.
struct ToolCallRequest {
  std::string name;
  core::BoxedJson arguments;
};

// Runs each call on the tool of its name (exact match). An unknown name is
// "unknown tool `{}`" (core::Error::other) in its slot, a tool's failure its
// own error, a task that ended otherwise "tool task join: {}". The permit
// is taken before the name is looked up. Throws as batch_concurrent for a
// max_concurrency out of range.
std::vector<ItemOutcome<core::BoxedJson>> tool_dispatch_concurrent_run(std::shared_ptr<const core::ToolMap> tools,
                                                                       std::vector<ToolCallRequest> calls,
                                                                       std::uint64_t max_concurrency,
                                                                       FailurePolicy policy = FailurePolicy::kRunAll);

}  // namespace tarnwick::fanout
