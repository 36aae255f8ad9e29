#include "tarnwick/retrieval/selection.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/data_parallel.hpp"
#include "tarnwick/vectors/vector_blocks.hpp"

namespace tarnwick::retrieval {
namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// Items per range of the data-parallel loops: a range should cost well over
// a hand-off between threads (tens of microseconds), about 64K multiply-adds.
std::size_t grain_for(std::size_t dimensions) {
  constexpr std::size_t kOperationsPerRange = 65536;
  return std::max<std::size_t>(1, kOperationsPerRange / std::max<std::size_t>(dimensions, 1));
}

bool holds_nan(std::span<const float> vector) {
  return std::any_of(vector.begin(), vector.end(), [](float value) { return std::isnan(value); });
}

// NaN compares with nothing; as the lowest score it keeps the pick a total
// order (such candidates come last, earliest first).
float comparable(float score) { return std::isnan(score) ? kNegativeInfinity : score; }

}  // namespace

std::vector<core::Document> mmr_select(std::span<const float> query_embedding,
                                       std::span<const core::Document> candidates,
                                       std::span<const core::Embedding> candidate_embeddings, std::size_t k,
                                       float lambda_mult) {
  if (candidates.size() != candidate_embeddings.size()) {
    throw std::invalid_argument("candidates and candidate_embeddings must be same length");
  }
  if (holds_nan(query_embedding)) throw std::invalid_argument("query_embedding must not contain NaN");
  // std::clamp keeps NaN (every score is then NaN and ranks alike).
  const float lambda = std::isnan(lambda_mult) ? lambda_mult : std::clamp(lambda_mult, 0.0f, 1.0f);
  const std::size_t wanted = std::min(k, candidates.size());
  if (wanted == 0) return {};

  // The eligible candidates (those as long as the query), in input order,
  // kept eight to a block for the scans; `eligible[slot]` is the input
  // position of the block's vector `slot`.
  std::vector<std::size_t> eligible;
  vectors::VectorBlocks blocks(query_embedding.size());
  for (std::size_t position = 0; position < candidates.size(); ++position) {
    if (candidate_embeddings[position].size() != query_embedding.size()) continue;
    eligible.push_back(position);
    blocks.push_back(candidate_embeddings[position]);
  }
  const std::size_t count = eligible.size();
  const std::size_t grain = grain_for(query_embedding.size());
  std::vector<float> relevance(count);
  std::vector<float> dots(count);
  std::vector<float> squares(count);
  const auto similarities_to = [&](std::span<const float> vector, std::vector<float>& out) {
    const float vector_squares = vectors::squared_norm(vector);
    runtime::parallel_ranges(count, grain, [&](std::size_t begin, std::size_t end) {
      blocks.terms(vector, begin, end, dots.data() + begin, squares.data() + begin);
      for (std::size_t slot = begin; slot < end; ++slot) {
        out[slot] = core::cosine_from_terms({dots[slot], vector_squares, squares[slot]});
      }
    });
  };
  similarities_to(query_embedding, relevance);
  // Each candidate's largest similarity to a pick so far, kept as a running
  // maximum rather than recomputed against every pick: the same value.
  std::vector<float> redundancy(count, kNegativeInfinity);
  std::vector<float> last_similarity(count);
  std::vector<bool> is_available(count, true);

  std::vector<core::Document> picked;
  picked.reserve(wanted);
  const core::Embedding* last_pick = nullptr;
  while (picked.size() < std::min(wanted, count)) {
    if (last_pick != nullptr) {
      similarities_to(*last_pick, last_similarity);
      for (std::size_t slot = 0; slot < count; ++slot) {
        if (last_similarity[slot] > redundancy[slot]) redundancy[slot] = last_similarity[slot];
      }
    }
    // The first best in input order among the candidates not yet picked.
    std::size_t best = count;
    float best_score = 0.0f;
    for (std::size_t slot = 0; slot < count; ++slot) {
      if (!is_available[slot]) continue;
      const float candidate_redundancy = last_pick != nullptr ? redundancy[slot] : 0.0f;
      const float score = comparable((lambda * relevance[slot]) - (candidate_redundancy * (1.0f - lambda)));
      if (best == count || score > best_score) {
        best = slot;
        best_score = score;
      }
    }
    is_available[best] = false;
    picked.push_back(candidates[eligible[best]]);
    last_pick = &candidate_embeddings[eligible[best]];
  }
  return picked;
}

std::vector<core::Document> long_context_reorder(std::span<const core::Document> docs) {
  const std::size_t count = docs.size();
  if (count <= 2) return {docs.begin(), docs.end()};
  std::vector<core::Document> reordered(count);
  for (std::size_t position = 0; position < count; ++position) {
    const std::size_t slot = position % 2 == 0 ? position / 2 : count - 1 - (position - 1) / 2;
    reordered[slot] = docs[position];
  }
  return reordered;
}

std::vector<core::Document> embedding_redundant_filter(std::span<const core::Document> candidates,
                                                       std::span<const core::Embedding> embeddings, float threshold) {
  if (candidates.size() != embeddings.size()) {
    throw std::invalid_argument("candidates and embeddings must be same length");
  }
  std::vector<std::size_t> kept;
  for (std::size_t position = 0; position < candidates.size(); ++position) {
    const core::Embedding& vector = embeddings[position];
    std::atomic<bool> is_redundant{false};
    runtime::parallel_ranges(kept.size(), grain_for(vector.size()), [&](std::size_t begin, std::size_t end) {
      for (std::size_t kept_idx = begin; kept_idx < end; ++kept_idx) {
        if (is_redundant.load(std::memory_order_relaxed)) return;
        const core::Embedding& other = embeddings[kept[kept_idx]];
        // A NaN similarity is not >= the threshold.
        if (other.size() == vector.size() && core::cosine_similarity(vector, other) >= threshold) {
          is_redundant.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
    if (!is_redundant.load()) kept.push_back(position);
  }
  std::vector<core::Document> result;
  result.reserve(kept.size());
  for (const std::size_t position : kept) result.push_back(candidates[position]);
  return result;
}

MaxMarginalRelevanceRetriever::MaxMarginalRelevanceRetriever(std::shared_ptr<Retriever> base,
                                                             std::shared_ptr<core::Embeddings> embeddings,
                                                             std::size_t fetch_k, float lambda_mult)
    : base_(std::move(base)), embeddings_(std::move(embeddings)), fetch_k_(fetch_k), lambda_mult_(lambda_mult) {}

std::vector<core::Document> MaxMarginalRelevanceRetriever::do_retrieve(std::string_view query, std::size_t k) {
  if (k == 0) return {};
  std::vector<core::Document> documents = base_->retrieve(query, std::max(fetch_k_, k));
  if (documents.empty()) return {};
  // The query rides in the same batch as the documents: one embedder call.
  std::vector<std::string> texts;
  texts.reserve(documents.size() + 1);
  texts.emplace_back(query);
  for (const core::Document& document : documents) texts.push_back(document.content);
  std::vector<core::Embedding> vectors = embeddings_->embed_documents(texts);
  if (vectors.size() != texts.size()) {
    throw core::Error::other(
        fmt::format("MMR retriever: embedder returned {} vectors for {} texts", vectors.size(), texts.size()));
  }
  if (holds_nan(vectors.front())) throw core::Error::invalid_input("MMR retriever: the query embedding holds NaN");
  const std::span<const core::Embedding> document_vectors = std::span(vectors).subspan(1);
  return mmr_select(vectors.front(), documents, document_vectors, k, lambda_mult_);
}

}  // namespace tarnwick::retrieval
