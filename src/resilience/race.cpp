#include "tarnwick/resilience/race.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "identity.hpp"
#include "inner_list.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::resilience::detail {

// The race both racing decorators run: `inner_count` tasks, task `inner_idx`
// made by `make_task(inner_idx)` (which copies the input it needs). Returns
// the first success; when every task failed, throws the failure listing them
// under `heading`.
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

namespace tarnwick::resilience {

std::string RaceChatModel::cache_identity() const { return identity_of_all("race", inners_); }

RaceChatModel::RaceChatModel(std::vector<std::shared_ptr<core::ChatModel>> inners) : inners_(std::move(inners)) {
  require_inners(inners_, "RaceChatModel: need at least one inner model");
}

core::ChatResponse RaceChatModel::do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) {
  if (inners_.size() == 1) {
    try {
      return inners_.front()->invoke(std::move(messages), options);
    } catch (const core::Error& error) {
      // A time-out stays one, so that what retries time-outs retries this
      // race too; the caller's own cancellation stays one as well.
      runtime::current_cancel_token().throw_if_cancelled();
      if (error.kind() == core::ErrorKind::kTimeout) throw;
      throw core::Error::other(fmt::format("RaceChatModel: all 1 inners failed:\n  - {}", error.what()));
    }
  }
  return detail::race<core::ChatResponse>(inners_.size(), "RaceChatModel", [&](std::size_t inner_idx) {
    return [inner = inners_[inner_idx], messages_copy = messages, options_copy = options]() mutable {
      return inner->invoke(std::move(messages_copy), options_copy);
    };
  });
}

std::unique_ptr<core::ChatEventStream> RaceChatModel::do_stream(std::vector<core::Message> messages,
                                                                const core::ChatOptions& options) {
  return inners_.front()->stream(std::move(messages), options);
}

std::string RaceEmbeddings::cache_identity() const { return identity_of_all("race", inners_); }

RaceEmbeddings::RaceEmbeddings(std::vector<std::shared_ptr<core::Embeddings>> inners) : inners_(std::move(inners)) {
  require_inners(inners_, "RaceEmbeddings: need at least one inner provider");
  dimensions_ = require_same_dimensions(
      inners_,
      "RaceEmbeddings: inner #{} has dim {} but inner #0 has dim {} \u2014 race semantics + dim mismatch would "
      "silently corrupt the vector index");
  label_ = embeddings_label("race", inners_);
}

core::Embedding RaceEmbeddings::do_embed_query(std::string_view text) {
  if (inners_.size() == 1) return inners_.front()->embed_query(text);
  return detail::race<core::Embedding>(inners_.size(), "RaceEmbeddings.embed_query", [&](std::size_t inner_idx) {
    return [inner = inners_[inner_idx], text_copy = std::string(text)] { return inner->embed_query(text_copy); };
  });
}

std::vector<core::Embedding> RaceEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  if (inners_.size() == 1) return inners_.front()->embed_documents(texts);
  return detail::race<std::vector<core::Embedding>>(
      inners_.size(), "RaceEmbeddings.embed_documents", [&](std::size_t inner_idx) {
        return [inner = inners_[inner_idx], texts_copy = std::vector<std::string>(texts.begin(), texts.end())] {
          return inner->embed_documents(texts_copy);
        };
      });
}

}  // namespace tarnwick::resilience
