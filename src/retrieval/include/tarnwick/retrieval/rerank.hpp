// RerankingRetriever: the two-stage retriever. It pulls a generous list of
// candidates from a base retriever and lets a reranker choose and order the
// final k. RaceRetriever: a latency hedge that asks several retrievers at
// once and answers with the first that succeeds.
//
// Thread safety: immutable after construction; any number of concurrent
// calls. Failures of the base, the reranker and the children pass unchanged.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnwick/core/reranker.hpp"
#include "tarnwick/retrieval/retriever.hpp"

namespace tarnwick::retrieval {

class RerankingRetriever final : public Retriever {
 public:
  // `over_fetch_k`: candidates asked of the base; absent: max(4·k, 20).
  RerankingRetriever(std::shared_ptr<Retriever> base, std::shared_ptr<core::Reranker> reranker,
                     std::optional<std::size_t> over_fetch_k = std::nullopt);

 private:
  // An empty candidate list is returned at once (the reranker is not
  // called); otherwise the reranker's list with top_k = k, as it gave it.
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override;

  std::shared_ptr<Retriever> base_;
  std::shared_ptr<core::Reranker> reranker_;
  std::optional<std::size_t> over_fetch_k_;
};

class RaceRetriever final : public Retriever {
 public:
  // REQUIRES: children is not empty (throws std::invalid_argument
  // "RaceRetriever: need at least one inner retriever").
  explicit RaceRetriever(std::vector<std::shared_ptr<Retriever>> children);
  std::size_t child_count() const noexcept { return children_.size(); }

 private:
  // One child: called on this thread, its result or failure as it came.
  // Several: one task each, started at once; the first success wins (an
  // empty list wins too) and is returned as it came. The losers are
  // cancelled and waited for before the call returns, so none still holds
  // a store's lock or runs an embedder afterwards. When every child failed:
  // Other "RaceRetriever: all {} inners failed:\n  - {}", the children's
  // failure texts in the order they ended.
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override;

  std::vector<std::shared_ptr<Retriever>> children_;
};

}  // namespace tarnwick::retrieval
