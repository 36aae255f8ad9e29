// Reciprocal-rank fusion and the composites built on it. A fused list never
// compares the scores its inputs carry: a document earns
// weight / ((r + 1) + rrf_k) for its 0-based position r in every list that
// holds it, and the documents come out by their summed share.
//
// HybridRetriever and EnsembleRetriever ask their child retrievers the same
// query at once and fuse the lists; EnsembleReranker fuses the orders that
// several rerankers give the same candidates. All three run every child
// concurrently (the calling thread runs the first itself), wait for all of
// them, and fail with the failure of the first failing child in child order,
// unchanged; nothing is fused then.
//
// Thread safety: rrf_fuse is a pure function; the composites are immutable
// after construction and serve any number of concurrent calls.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/core/reranker.hpp"
#include "tarnwick/retrieval/retriever.hpp"

namespace tarnwick::retrieval {

// One ranked list (position 0 best) and the weight of its shares.
struct WeightedList {
  std::span<const core::Document> documents;
  float weight = 1.0f;
};

// Fuses `lists` (only read) into at most k new documents, highest fused score
// first, each with its fused score as `score`. A list of weight exactly zero
// (0.0 or -0.0) is skipped whole; any other weight, negative or NaN included,
// is used as it is. A document's key is its id when it has one, else its
// content; ids and contents never share a key, so an id "x" and a document
// without id whose content is "x" stay apart. The copy kept is the first met
// with its key; equal fused scores come out in first-seen order and NaN
// scores last. Never fails.
std::vector<core::Document> rrf_fuse(std::span<const WeightedList> lists, float rrf_k, std::size_t k);

// The settings the fusing retrievers share.
struct FusionSettings {
  float rrf_k = 60.0f;                     // the fusion constant; any value is taken
  std::optional<std::size_t> per_child_k;  // documents asked of each child; absent: 2·k
};

template <class Child>
struct Weighted {
  std::shared_ptr<Child> child;
  float weight = 1.0f;
};

class HybridRetriever final : public Retriever {
 public:
  HybridRetriever(std::vector<std::shared_ptr<Retriever>> children, FusionSettings settings = {});
  std::size_t child_count() const noexcept { return children_.size(); }
  float rrf_k() const noexcept { return settings_.rrf_k; }

 private:
  // Each child is asked for `per_child_k` (else 2·k, 0 staying 0) documents;
  // every list counts with weight 1.
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override;

  std::vector<Weighted<Retriever>> children_;  // every weight 1
  FusionSettings settings_;
};

class EnsembleRetriever final : public Retriever {
 public:
  // Every child with weight 1.0. Checks nothing: no children is accepted.
  explicit EnsembleRetriever(std::vector<std::shared_ptr<Retriever>> children, FusionSettings settings = {});
  // One weight per child, paired by position. Throws InvalidInput
  // "EnsembleRetriever: children ({}) and weights ({}) length mismatch" when
  // the counts differ, else "EnsembleRetriever: need at least one child" when
  // both are empty. Weights are not checked.
  static std::shared_ptr<EnsembleRetriever> with_weights(std::vector<std::shared_ptr<Retriever>> children,
                                                         std::span<const float> weights, FusionSettings settings = {});

  std::size_t child_count() const noexcept { return children_.size(); }
  float rrf_k() const noexcept { return settings_.rrf_k; }

 private:
  EnsembleRetriever(std::vector<Weighted<Retriever>> children, FusionSettings settings);
  // As HybridRetriever, but each child is asked for at least 1 document and
  // each list carries its child's weight (a zero-weight child is still asked,
  // and still fails the call when it fails).
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override;

  std::vector<Weighted<Retriever>> children_;
  FusionSettings settings_;
};

class EnsembleReranker final : public core::Reranker {
 public:
  // Every child with weight 1.0. Checks nothing.
  explicit EnsembleReranker(std::vector<std::shared_ptr<core::Reranker>> children, float rrf_k = 60.0f);
  // As EnsembleRetriever::with_weights, with the texts
  // "EnsembleReranker: children ({}) and weights ({}) length mismatch" and
  // "EnsembleReranker: need at least one child".
  static std::shared_ptr<EnsembleReranker> with_weights(std::vector<std::shared_ptr<core::Reranker>> children,
                                                        std::span<const float> weights, float rrf_k = 60.0f);

  std::size_t child_count() const noexcept { return children_.size(); }
  float rrf_k() const noexcept { return rrf_k_; }

 private:
  EnsembleReranker(std::vector<Weighted<core::Reranker>> children, float rrf_k);
  // No candidates or top_k 0: an empty list, no child called. Otherwise
  // every child orders its own copy of all candidates (top_k = their count)
  // and the orders are fused, cut to top_k.
  std::vector<core::Document> do_rerank(std::string_view query, std::vector<core::Document> docs,
                                        std::size_t top_k) override;

  std::vector<Weighted<core::Reranker>> children_;
  float rrf_k_;
};

}  // namespace tarnwick::retrieval
