// The race both racing decorators run: their inners on threads of their own,
// the first success taken. A header so that the chat model's race and the
// embeddings' race compile apart (race.cpp, race_embeddings.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::resilience::detail {

// The race of `inner_count` tasks, task `inner_idx` made by
// `make_task(inner_idx)` (which copies the input it needs). Returns the first
// success; when every task failed, throws the failure listing them under
// `heading`.
template <typename T, typename MakeTask>
T race(std::size_t inner_count, std::string_view heading, MakeTask&& make_task) {
  // Leaving the race (a winner, every inner failed, the caller cancelled)
  // drops the set, which cancels every task still running without waiting
  // for it: native work stops at its next wait (an HTTP transfer aborts),
  // and work that no token can stop (a Python callable) finishes in the
  // background with its result dropped.
  runtime::TaskSet<T> tasks;
  // Each inner starts at once on a thread of its own: an inner that blocks
  // in Python (a request hook, a function embedder) would otherwise hold a
  // worker while the others queue behind it, and a race on a small machine
  // would wait for its slowest inner after all.
  for (std::size_t inner_idx = 0; inner_idx < inner_count; ++inner_idx) tasks.spawn_now(make_task(inner_idx));
  std::vector<std::string> failures;
  failures.reserve(inner_count);
  while (std::optional<runtime::Completed<T>> completed = tasks.join_next()) {
    if (completed->outcome.has_value()) return std::move(completed->outcome).value();
    // The tasks' tokens are children of the caller's: when the caller is
    // cancelled their failures may arrive before the race sees it. They are
    // the caller's cancellation, not the inners' failures.
    runtime::current_cancel_token().throw_if_cancelled();
    failures.push_back(core::describe_task_failure(completed->outcome.error()));
  }
  throw core::Error::other(fmt::format("{}: all {} inners failed:\n  - {}", heading, inner_count,
                                       fmt::join(failures, "\n  - ")));
}

}  // namespace tarnwick::resilience::detail
