#include "tarnwick/retrieval/rerank.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::retrieval {

RerankingRetriever::RerankingRetriever(std::shared_ptr<Retriever> base, std::shared_ptr<core::Reranker> reranker,
                                       std::optional<std::size_t> over_fetch_k)
    : base_(std::move(base)), reranker_(std::move(reranker)), over_fetch_k_(over_fetch_k) {}

std::vector<core::Document> RerankingRetriever::do_retrieve(std::string_view query, std::size_t k) {
  constexpr std::size_t kFewestCandidates = 20;
  constexpr std::size_t kCandidatesPerResult = 4;
  const std::size_t wanted = k > SIZE_MAX / kCandidatesPerResult ? SIZE_MAX : k * kCandidatesPerResult;
  const std::size_t candidate_count = over_fetch_k_.value_or(std::max(wanted, kFewestCandidates));
  std::vector<core::Document> candidates = base_->retrieve(query, candidate_count);
  if (candidates.empty()) return {};
  return reranker_->rerank(query, std::move(candidates), k);
}

RaceRetriever::RaceRetriever(std::vector<std::shared_ptr<Retriever>> children) : children_(std::move(children)) {
  if (children_.empty()) throw std::invalid_argument("RaceRetriever: need at least one inner retriever");
}

std::vector<core::Document> RaceRetriever::do_retrieve(std::string_view query, std::size_t k) {
  if (children_.size() == 1) return children_.front()->retrieve(query, k);
  runtime::TaskSet<std::vector<core::Document>> tasks;
  // Each child starts at once on a thread of its own: one blocked in Python
  // (a function embedder) must not hold back the others on a small machine.
  for (const std::shared_ptr<Retriever>& child : children_) {
    tasks.spawn_now([child, query_copy = std::string(query), k] { return child->retrieve(query_copy, k); });
  }
  std::vector<std::string> failures;
  failures.reserve(children_.size());
  while (std::optional<runtime::Completed<std::vector<core::Document>>> completed = tasks.join_next()) {
    if (completed->outcome.has_value()) {
      tasks.cancel_all();
      // The losers end before the call does (they stop at their next wait).
      while (tasks.join_next().has_value()) {
      }
      return std::move(completed->outcome).value();
    }
    // The tasks' tokens are children of the caller's: once the caller is
    // cancelled, their failures are its cancellation, not theirs.
    runtime::current_cancel_token().throw_if_cancelled();
    failures.push_back(core::describe_task_failure(completed->outcome.error()));
  }
  throw core::Error::other(fmt::format("RaceRetriever: all {} inners failed:\n  - {}", children_.size(),
                                       fmt::join(failures, "\n  - ")));
}

}  // namespace tarnwick::retrieval
