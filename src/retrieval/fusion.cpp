#include "tarnwick/retrieval/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "concurrent_children.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::retrieval {
namespace {

struct Fused {
  float score;
  const core::Document* document;  // the first met with its key
};

// Ids and contents in separate key spaces: the leading byte tells them apart.
std::string fusion_key(const core::Document& document) {
  std::string key;
  const std::string& text = document.id ? *document.id : document.content;
  key.reserve(text.size() + 1);
  key.push_back(document.id ? 'i' : 'c');
  key.append(text);
  return key;
}

// Highest first, NaN after every number; ties keep first-seen order (the
// sort is stable).
bool ranks_before(const Fused& left, const Fused& right) {
  if (std::isnan(left.score)) return false;
  if (std::isnan(right.score)) return true;
  return left.score > right.score;
}

template <class Child>
std::vector<Weighted<Child>> weigh(std::vector<std::shared_ptr<Child>> children, std::span<const float> weights,
                                   std::string_view owner) {
  if (children.size() != weights.size()) {
    throw core::Error::invalid_input(fmt::format("{}: children ({}) and weights ({}) length mismatch", owner,
                                                 children.size(), weights.size()));
  }
  if (children.empty()) throw core::Error::invalid_input(fmt::format("{}: need at least one child", owner));
  std::vector<Weighted<Child>> weighted;
  weighted.reserve(children.size());
  for (std::size_t child_idx = 0; child_idx < children.size(); ++child_idx) {
    weighted.push_back({std::move(children[child_idx]), weights[child_idx]});
  }
  return weighted;
}

template <class Child>
std::vector<Weighted<Child>> unit_weights(std::vector<std::shared_ptr<Child>> children) {
  std::vector<Weighted<Child>> weighted;
  weighted.reserve(children.size());
  for (auto& child : children) weighted.push_back({std::move(child), 1.0f});
  return weighted;
}

// The children's lists with their weights, in child order, fused.
template <class Child>
std::vector<core::Document> fuse_children(const std::vector<Weighted<Child>>& children,
                                          const std::vector<std::vector<core::Document>>& lists, float rrf_k,
                                          std::size_t k) {
  std::vector<WeightedList> weighted;
  weighted.reserve(lists.size());
  for (std::size_t child_idx = 0; child_idx < lists.size(); ++child_idx) {
    weighted.push_back({lists[child_idx], children[child_idx].weight});
  }
  return rrf_fuse(weighted, rrf_k, k);
}

std::vector<std::vector<core::Document>> retrieve_from_each(const std::vector<Weighted<Retriever>>& children,
                                                            std::string_view query, std::size_t per_child_k) {
  return run_children<std::vector<core::Document>>(children.size(), [&](std::size_t child_idx) {
    return [child = children[child_idx].child, query_copy = std::string(query), per_child_k] {
      return child->retrieve(query_copy, per_child_k);
    };
  });
}

}  // namespace

std::vector<core::Document> rrf_fuse(std::span<const WeightedList> lists, float rrf_k, std::size_t k) {
  std::unordered_map<std::string, std::size_t> slot_of_key;
  std::vector<Fused> fused;
  for (const WeightedList& list : lists) {
    if (list.weight == 0.0f) continue;
    for (std::size_t position = 0; position < list.documents.size(); ++position) {
      const core::Document& document = list.documents[position];
      const float contribution = list.weight / ((static_cast<float>(position) + 1.0f) + rrf_k);
      const auto [slot, is_new] = slot_of_key.try_emplace(fusion_key(document), fused.size());
      if (is_new) {
        fused.push_back({contribution, &document});
      } else {
        fused[slot->second].score += contribution;
      }
    }
  }
  std::stable_sort(fused.begin(), fused.end(), ranks_before);
  fused.resize(std::min(k, fused.size()));
  std::vector<core::Document> result;
  result.reserve(fused.size());
  for (const Fused& entry : fused) {
    result.push_back(*entry.document);
    result.back().score = entry.score;
  }
  return result;
}

HybridRetriever::HybridRetriever(std::vector<std::shared_ptr<Retriever>> children, FusionSettings settings)
    : children_(unit_weights(std::move(children))), settings_(settings) {}

std::vector<core::Document> HybridRetriever::do_retrieve(std::string_view query, std::size_t k) {
  const std::size_t per_child_k = settings_.per_child_k.value_or(2 * k);
  return fuse_children(children_, retrieve_from_each(children_, query, per_child_k), settings_.rrf_k, k);
}

EnsembleRetriever::EnsembleRetriever(std::vector<std::shared_ptr<Retriever>> children, FusionSettings settings)
    : EnsembleRetriever(unit_weights(std::move(children)), settings) {}

EnsembleRetriever::EnsembleRetriever(std::vector<Weighted<Retriever>> children, FusionSettings settings)
    : children_(std::move(children)), settings_(settings) {}

std::shared_ptr<EnsembleRetriever> EnsembleRetriever::with_weights(std::vector<std::shared_ptr<Retriever>> children,
                                                                   std::span<const float> weights,
                                                                   FusionSettings settings) {
  return std::shared_ptr<EnsembleRetriever>(
      new EnsembleRetriever(weigh(std::move(children), weights, "EnsembleRetriever"), settings));
}

std::vector<core::Document> EnsembleRetriever::do_retrieve(std::string_view query, std::size_t k) {
  const std::size_t per_child_k = std::max<std::size_t>(settings_.per_child_k.value_or(2 * k), 1);
  return fuse_children(children_, retrieve_from_each(children_, query, per_child_k), settings_.rrf_k, k);
}

EnsembleReranker::EnsembleReranker(std::vector<std::shared_ptr<core::Reranker>> children, float rrf_k)
    : EnsembleReranker(unit_weights(std::move(children)), rrf_k) {}

EnsembleReranker::EnsembleReranker(std::vector<Weighted<core::Reranker>> children, float rrf_k)
    : children_(std::move(children)), rrf_k_(rrf_k) {}

std::shared_ptr<EnsembleReranker> EnsembleReranker::with_weights(std::vector<std::shared_ptr<core::Reranker>> children,
                                                                 std::span<const float> weights, float rrf_k) {
  return std::shared_ptr<EnsembleReranker>(
      new EnsembleReranker(weigh(std::move(children), weights, "EnsembleReranker"), rrf_k));
}

std::vector<core::Document> EnsembleReranker::do_rerank(std::string_view query, std::vector<core::Document> docs,
                                                        std::size_t top_k) {
  if (top_k == 0 || docs.empty()) return {};
  const std::vector<std::vector<core::Document>> lists =
      run_children<std::vector<core::Document>>(children_.size(), [&](std::size_t child_idx) {
        return [child = children_[child_idx].child, query_copy = std::string(query), docs_copy = docs]() mutable {
          const std::size_t count = docs_copy.size();
          return child->rerank(query_copy, std::move(docs_copy), count);
        };
      });
  return fuse_children(children_, lists, rrf_k_, top_k);
}

}  // namespace tarnwick::retrieval
