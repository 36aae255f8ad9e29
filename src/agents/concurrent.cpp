#include "tarnwick/agents/concurrent.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cxxabi.h>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/semaphore.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::agents {

namespace {

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// What the items of one batch share to stop after a failure: the lowest
// index that failed, and the token of each item that started.
struct StopState {
  std::mutex mutex;
  std::size_t first_failure = kNoFailure;                   // guarded by mutex
  std::vector<std::optional<runtime::CancelToken>> tokens;  // guarded by mutex

  bool is_past_failure(std::size_t index) {
    std::lock_guard lock(mutex);
    return index > first_failure;
  }

  // Registers the token of item `index`, cancelled at once when an earlier item failed.
  void enter(std::size_t index, const runtime::CancelToken& token) {
    std::lock_guard lock(mutex);
    if (index > first_failure) token.cancel();
    tokens[index] = token;
  }

  // Item `index` failed on its own (not because it was cancelled): the items
  // after it are cancelled, and those not started never start.
  void note_failure(std::size_t index, const runtime::CancelToken& token) {
    std::lock_guard lock(mutex);
    if (token.is_cancelled() || index >= first_failure) return;
    first_failure = index;
    for (std::size_t later = index + 1; later < tokens.size(); ++later) {
      if (tokens[later]) tokens[later]->cancel();
    }
  }
};

// The error of an item that ended by an exception: its own core error,
// "cancelled" when it was stopped, or "{join_text}: {what}" for anything
// else (a task that broke the contract of what it called).
core::Error item_failure(const std::exception_ptr& error, const char* join_text) {
  try {
    std::rethrow_exception(error);
  } catch (const core::Error& failure) {
    return failure;
  } catch (const runtime::Cancelled& cancelled) {
    return core::Error::from_cancelled(cancelled);
  } catch (...) {
    return core::Error::other(fmt::format("{}: {}", join_text, core::describe_exception(error)));
  }
}

// Runs run(index) for every index below `count` as tasks on the shared
// runtime, at most `limit` at once, each started after its permit was
// taken, and returns the outcomes by index. `run` is shared by the tasks,
// which may outlive the call when it is cancelled (the tasks are cancelled
// with it).
template <class T, class Run>
std::vector<ItemOutcome<T>> run_items(std::size_t count, std::uint64_t limit, FailurePolicy policy, Run run,
                                      const char* join_text) {
  const bool stops_after_failure = policy == FailurePolicy::kStopAfterFailure;
  auto stop = std::make_shared<StopState>();
  stop->tokens.resize(stops_after_failure ? count : 0);
  auto shared_run = std::make_shared<Run>(std::move(run));
  runtime::Semaphore permits(std::max<std::uint64_t>(limit, 1));
  runtime::TaskSet<T> tasks;
  for (std::size_t index = 0; index < count; ++index) {
    if (stops_after_failure && stop->is_past_failure(index)) break;
    runtime::SemaphorePermit permit = permits.acquire();
    if (stops_after_failure && stop->is_past_failure(index)) break;
    tasks.spawn([index, stop, shared_run, stops_after_failure, permit = std::move(permit)]() mutable -> T {
      if (!stops_after_failure) return (*shared_run)(index);
      runtime::CancelToken token = runtime::current_cancel_token().child();
      stop->enter(index, token);
      runtime::CancelScope scope(token);
      try {
        return (*shared_run)(index);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        stop->note_failure(index, token);
        throw;
      }
    });
  }
  // Spawn indexes are the items' indexes: items start in order.
  std::vector<std::optional<ItemOutcome<T>>> slots(count);
  while (auto completed = tasks.join_next()) {
    if (completed->outcome.has_value()) {
      slots[completed->index].emplace(std::in_place_index<0>, std::move(completed->outcome).value());
    } else {
      slots[completed->index].emplace(std::in_place_index<1>, item_failure(completed->outcome.error(), join_text));
    }
  }
  std::vector<ItemOutcome<T>> outcomes;
  outcomes.reserve(count);
  for (auto& slot : slots) {
    // Only an item after a failure never started.
    outcomes.push_back(slot ? std::move(*slot) : ItemOutcome<T>(std::in_place_index<1>, core::Error::cancelled()));
  }
  return outcomes;
}

void check_concurrency(std::uint64_t max_concurrency, const char* function) {
  if (max_concurrency > kMaxBatchConcurrency) {
    throw core::Error::invalid_input(
        fmt::format("{}: max_concurrency {} exceeds {}", function, max_concurrency, kMaxBatchConcurrency));
  }
}

}  // namespace

std::vector<ItemOutcome<core::ChatResponse>> batch_concurrent(std::shared_ptr<core::ChatModel> model,
                                                              std::vector<std::vector<core::Message>> inputs,
                                                              const core::ChatOptions& options,
                                                              std::uint64_t max_concurrency, FailurePolicy policy) {
  if (inputs.empty()) return {};
  check_concurrency(max_concurrency, "batch_concurrent");
  const std::size_t count = inputs.size();
  // Each conversation is taken by the one task of its index.
  auto run = [model = std::move(model), inputs = std::move(inputs), options](std::size_t index) mutable {
    return model->invoke(std::move(inputs[index]), options);
  };
  return run_items<core::ChatResponse>(count, max_concurrency, policy, std::move(run), "batch task join");
}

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
    if (found == tools->end()) throw core::Error::other(fmt::format("unknown tool `{}`", call.name));
    return found->second->run(std::move(*call.arguments));
  };
  return run_items<core::BoxedJson>(count, max_concurrency, policy, std::move(run), "tool task join");
}

}  // namespace tarnwick::agents
