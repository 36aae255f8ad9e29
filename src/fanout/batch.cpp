// Bounded parallel batches: the running of one batch's items on this thread
// and on helpers, with the stop after a failure, and the two batches built
// on it (chat calls and tool calls).
#include "tarnwick/fanout/batch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include "tarnwick/runtime/forced_unwind.hpp"
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/helper_drain.hpp"

namespace tarnwick::fanout {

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

// The items of one batch, shared by the threads that run them: each thread
// takes the next index not yet taken, so items start in input order, and
// writes only the slots of the items it took. Helpers own it with the
// caller, so a helper that starts late (the runtime was busy) finds nothing
// left and no one waits for it.
template <class T, class Run>
struct ItemBatch {
  ItemBatch(std::size_t count, FailurePolicy policy, Run run, const char* join_text)
      : run(std::move(run)), slots(count), stops_after_failure(policy == FailurePolicy::kStopAfterFailure),
        join_text(join_text) {
    if (stops_after_failure) stop.tokens.resize(count);
  }

  // Runs items until none is left; returns how many this thread took.
  std::size_t drain() {
    std::size_t taken = 0;
    for (std::size_t index = next.fetch_add(1); index < slots.size(); index = next.fetch_add(1)) {
      ++taken;
      // An item after a failure is not started: its slot stays empty ("cancelled").
      if (stops_after_failure && stop.is_past_failure(index)) continue;
      run_one(index);
    }
    return taken;
  }

  void run_one(std::size_t index) {
    std::optional<runtime::CancelToken> token;
    std::optional<runtime::CancelScope> scope;
    if (stops_after_failure) {
      token.emplace(runtime::current_cancel_token().child());
      stop.enter(index, *token);
      scope.emplace(*token);
    }
    try {
      slots[index].emplace(std::in_place_index<0>, run(index));
    } catch (tarnwick::runtime::ForcedUnwind&) {
      throw;
    } catch (...) {
      if (tarnwick::runtime::forced_unwind_caught()) throw;
      slots[index].emplace(std::in_place_index<1>, item_failure(std::current_exception(), join_text));
      if (token) stop.note_failure(index, *token);
    }
  }

  Run run;
  std::vector<std::optional<ItemOutcome<T>>> slots;
  const bool stops_after_failure;
  const char* join_text;
  StopState stop;
  std::atomic<std::size_t> next{0};
};

// Runs run(index) for every index below `count`, at most `limit` at once:
// on this thread and on up to limit - 1 helper tasks that take items from
// one shared index, so that items that never wait (a Python function)
// cost no hand-over, and a long batch never means a task per item. Returns
// the outcomes by index. When this thread is cancelled, the helpers are
// cancelled with it and Cancelled is thrown.
template <class T, class Run>
std::vector<ItemOutcome<T>> run_items(std::size_t count, std::uint64_t limit, FailurePolicy policy, Run run,
                                      const char* join_text) {
  auto batch = std::make_shared<ItemBatch<T, Run>>(count, policy, std::move(run), join_text);
  const std::size_t runners = std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), count);
  runtime::drain_with_helpers(count, runners, [batch] { return batch->drain(); });
  runtime::current_cancel_token().throw_if_cancelled();
  std::vector<ItemOutcome<T>> outcomes;
  outcomes.reserve(count);
  for (auto& slot : batch->slots) {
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

std::vector<ItemOutcome<core::BoxedJson>> tool_dispatch_concurrent_run(std::shared_ptr<const core::ToolMap> tools,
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

}  // namespace tarnwick::fanout
