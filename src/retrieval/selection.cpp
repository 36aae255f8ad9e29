#include "tarnwick/retrieval/selection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/data_parallel.hpp"
#include "tarnwick/vectors/cosine.hpp"
#include "tarnwick/vectors/row_terms.hpp"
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

namespace {

// Candidates whose dots are refreshed together (VectorBlocks::dots takes
// four queries side by side).
constexpr std::size_t kRefreshedAtOnce = 4;

float mmr_score(float lambda, float relevance, float redundancy) {
  return comparable((lambda * relevance) - (redundancy * (1.0f - lambda)));
}

// The rows an MMR selection picks from, with each row's cosine to the query
// and its largest cosine to the rows picked so far.
class MmrPicking {
 public:
  MmrPicking(std::span<const float> query, std::span<const float* const> rows, float lambda)
      : query_(query), rows_(rows), lambda_(lambda), relevance_(rows.size()), squares_(rows.size()),
        redundancy_(rows.size(), kNegativeInfinity), is_available_(rows.size(), true) {
    similarities_to(query_, vectors::squared_norm(query_), relevance_.data(), squares_.data());
  }

  // Up to `wanted` positions in `rows`, in the order picked.
  std::vector<std::size_t> pick(std::size_t wanted) {
    std::vector<std::size_t> picked;
    if (rows_.empty() || wanted == 0) return picked;
    // Before the first pick no candidate is redundant.
    std::size_t best = 0;
    float best_score = kNegativeInfinity;
    for (std::size_t slot = 0; slot < rows_.size(); ++slot) {
      const float score = mmr_score(lambda_, relevance_[slot], 0.0f);
      if (slot == 0 || score > best_score) {
        best = slot;
        best_score = score;
      }
    }
    take(best, picked);
    // From the second pick on, redundancy only grows, and with it each
    // score falls, unless 1 - lambda is 0 (or NaN): then a redundancy of
    // -inf makes the score NaN, the lowest, and a finite one lifts it.
    const bool scores_only_fall = !std::isnan(lambda_) && lambda_ < 1.0f;
    const std::size_t target = std::min(wanted, rows_.size());
    if (scores_only_fall) {
      pick_lazily(target, picked);
    } else {
      while (picked.size() < target) take(next_by_scan(picked.back()), picked);
    }
    return picked;
  }

 private:
  struct Keyed {
    float score;  // at least the current score: a score computed with fewer picks
    std::size_t slot;
  };
  // Heap order: the top holds the highest score, the earliest slot among equals.
  __attribute__((always_inline)) static bool below(const Keyed& left, const Keyed& right) {
    return left.score < right.score || (left.score == right.score && left.slot > right.slot);
  }

  // out[slot] = the cosine of `vector` with each row; with `squares`, also
  // each row's own sum of squares, which the cosine then uses.
  void similarities_to(std::span<const float> vector, float vector_squares, float* out, float* squares) {
    const std::size_t count = rows_.size();
    runtime::parallel_ranges(count, grain_for(query_.size()), [&](std::size_t begin, std::size_t end) {
      float* dots = out + begin;  // each cosine replaces its own dot
      vectors::row_terms(vector, rows_.subspan(begin, end - begin), dots,
                         squares != nullptr ? squares + begin : nullptr);
      for (std::size_t slot = begin; slot < end; ++slot) {
        out[slot] = vectors::cosine_from_terms({out[slot], vector_squares, squares_[slot]});
      }
    });
  }

  void take(std::size_t slot, std::vector<std::size_t>& picked) {
    is_available_[slot] = false;
    picked.push_back(slot);
  }

  std::span<const float> row(std::size_t slot) const { return {rows_[slot], query_.size()}; }

  // Every candidate's redundancy brought up to the last pick, then the first
  // best of those not picked: each pick costs a pass over every row.
  std::size_t next_by_scan(std::size_t last_pick) {
    last_similarity_.resize(rows_.size());  // allocated at the first scan, reused by the rest
    similarities_to(row(last_pick), squares_[last_pick], last_similarity_.data(), nullptr);
    std::size_t best = rows_.size();
    float best_score = kNegativeInfinity;
    for (std::size_t slot = 0; slot < rows_.size(); ++slot) {
      if (last_similarity_[slot] > redundancy_[slot]) redundancy_[slot] = last_similarity_[slot];
      if (!is_available_[slot]) continue;
      const float score = mmr_score(lambda_, relevance_[slot], redundancy_[slot]);
      if (best == rows_.size() || score > best_score) {
        best = slot;
        best_score = score;
      }
    }
    return best;
  }

  void pick_lazily(std::size_t target, std::vector<std::size_t>& picked);

  std::span<const float> query_;
  std::span<const float* const> rows_;
  float lambda_;
  std::vector<float> relevance_;
  std::vector<float> squares_;
  std::vector<float> redundancy_;  // over the picks each candidate has been compared with
  std::vector<bool> is_available_;
  std::vector<float> last_similarity_;  // each row's cosine to the last pick
};

// The picks after the first, each scored against the picks it has not seen
// only when it could be the best: a candidate's score computed with fewer
// picks is at least its current score, so a candidate on top of the heap
// whose score is current beats every other (equal scores: the earlier
// slot), exactly as a scan of every current score would find.
void MmrPicking::pick_lazily(std::size_t target, std::vector<std::size_t>& picked) {
  if (picked.size() >= target) return;
  const std::size_t count = rows_.size();
  std::vector<float> first_similarity(count);
  similarities_to(row(picked.front()), squares_[picked.front()], first_similarity.data(), nullptr);
  std::vector<std::size_t> seen(count, 1);  // picks each candidate has been compared with
  std::vector<Keyed> heap;
  heap.reserve(count);
  for (std::size_t slot = 0; slot < count; ++slot) {
    if (first_similarity[slot] > redundancy_[slot]) redundancy_[slot] = first_similarity[slot];
    if (is_available_[slot]) heap.push_back({mmr_score(lambda_, relevance_[slot], redundancy_[slot]), slot});
  }
  std::make_heap(heap.begin(), heap.end(), below);
  vectors::VectorBlocks picked_rows(query_.size());
  picked_rows.push_back(row(picked.front()));
  std::array<std::size_t, kRefreshedAtOnce> stale;
  std::array<const float*, kRefreshedAtOnce> stale_rows;
  std::vector<float> dots;
  while (picked.size() < target) {
    std::size_t stale_count = 0;
    while (stale_count < kRefreshedAtOnce && !heap.empty() && seen[heap.front().slot] < picked.size()) {
      std::pop_heap(heap.begin(), heap.end(), below);
      stale[stale_count] = heap.back().slot;
      stale_rows[stale_count++] = rows_[heap.back().slot];
      heap.pop_back();
    }
    if (stale_count == 0) {
      std::pop_heap(heap.begin(), heap.end(), below);
      const std::size_t best = heap.back().slot;
      heap.pop_back();
      take(best, picked);
      picked_rows.push_back(row(best));
      continue;
    }
    const std::size_t from = *std::min_element(stale.begin(), stale.begin() + stale_count,
                                               [&](std::size_t left, std::size_t right) { return seen[left] < seen[right]; });
    const std::size_t first_unseen = seen[from];
    const std::size_t unseen = picked.size() - first_unseen;
    dots.resize(stale_count * unseen);
    picked_rows.dots(std::span(stale_rows).first(stale_count), first_unseen, picked.size(), dots.data());
    for (std::size_t stale_idx = 0; stale_idx < stale_count; ++stale_idx) {
      const std::size_t slot = stale[stale_idx];
      for (std::size_t pick_idx = seen[slot]; pick_idx < picked.size(); ++pick_idx) {
        const float dot = dots[stale_idx * unseen + pick_idx - first_unseen];
        const float similarity = vectors::cosine_from_terms({dot, squares_[picked[pick_idx]], squares_[slot]});
        if (similarity > redundancy_[slot]) redundancy_[slot] = similarity;
      }
      seen[slot] = picked.size();
      heap.push_back({mmr_score(lambda_, relevance_[slot], redundancy_[slot]), slot});
      std::push_heap(heap.begin(), heap.end(), below);
    }
  }
}

}  // namespace

std::vector<core::Document> mmr_select(std::span<const float> query_embedding,
                                       std::span<const core::Document> candidates,
                                       std::span<const std::span<const float>> candidate_embeddings, std::size_t k,
                                       float lambda_mult) {
  if (candidates.size() != candidate_embeddings.size()) {
    throw std::invalid_argument("candidates and candidate_embeddings must be same length");
  }
  if (holds_nan(query_embedding)) throw std::invalid_argument("query_embedding must not contain NaN");
  // std::clamp keeps NaN (every score is then NaN and ranks alike).
  const float lambda = std::isnan(lambda_mult) ? lambda_mult : std::clamp(lambda_mult, 0.0f, 1.0f);
  const std::size_t wanted = std::min(k, candidates.size());
  if (wanted == 0) return {};
  // The eligible candidates (those as long as the query), in input order;
  // `eligible[slot]` is the input position of row `slot`.
  std::vector<std::size_t> eligible;
  std::vector<const float*> rows;
  for (std::size_t position = 0; position < candidates.size(); ++position) {
    if (candidate_embeddings[position].size() != query_embedding.size()) continue;
    eligible.push_back(position);
    rows.push_back(candidate_embeddings[position].data());
  }
  MmrPicking picking(query_embedding, rows, lambda);
  std::vector<core::Document> picked;
  picked.reserve(wanted);
  for (const std::size_t slot : picking.pick(wanted)) picked.push_back(candidates[eligible[slot]]);
  return picked;
}

std::vector<core::Document> mmr_select(std::span<const float> query_embedding,
                                       std::span<const core::Document> candidates,
                                       std::span<const core::Embedding> candidate_embeddings, std::size_t k,
                                       float lambda_mult) {
  std::vector<std::span<const float>> vectors(candidate_embeddings.begin(), candidate_embeddings.end());
  return mmr_select(query_embedding, candidates, vectors, k, lambda_mult);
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
