// The running of one batch's items on this thread and on helpers, with the
// stop after a failure: shared by the chat batch and the tool dispatch
// (concurrent.cpp, concurrent_tools.cpp), which compile apart.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cxxabi.h>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tarnwick/agents/concurrent.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/semaphore.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::agents::detail {

inline constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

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
inline core::Error item_failure(const std::exception_ptr& error, const char* join_text) {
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
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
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
  runtime::Semaphore taken_by_helpers{0};  // one permit per item a helper took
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
  const std::uint64_t runners = std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), count);
  // Dropping the set cancels the helpers: when this thread is cancelled, so
  // are the items still running elsewhere.
  runtime::TaskSet<bool> helpers;
  for (std::uint64_t helper_idx = 1; helper_idx < runners; ++helper_idx) {
    helpers.spawn([batch] {
      for (std::size_t taken = batch->drain(); taken > 0; --taken) batch->taken_by_helpers.add_permits(1);
      return true;
    });
  }
  const std::size_t taken_here = batch->drain();
  if (taken_here < count) batch->taken_by_helpers.acquire(count - taken_here);
  runtime::current_cancel_token().throw_if_cancelled();
  std::vector<ItemOutcome<T>> outcomes;
  outcomes.reserve(count);
  for (auto& slot : batch->slots) {
    outcomes.push_back(slot ? std::move(*slot) : ItemOutcome<T>(std::in_place_index<1>, core::Error::cancelled()));
  }
  return outcomes;
}

inline void check_concurrency(std::uint64_t max_concurrency, const char* function) {
  if (max_concurrency > kMaxBatchConcurrency) {
    throw core::Error::invalid_input(
        fmt::format("{}: max_concurrency {} exceeds {}", function, max_concurrency, kMaxBatchConcurrency));
  }
}

}  // namespace tarnwick::agents::detail
