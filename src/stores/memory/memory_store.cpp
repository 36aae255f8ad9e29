#include "tarnwick/stores/memory/memory_store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "tarnwick/core/error.hpp"
#include "tarnwick/retrieval/poison_on_unwind.hpp"
#include "tarnwick/runtime/data_parallel.hpp"

namespace tarnwick::stores::memory {
namespace {

// Below this many candidates a range is not worth a hand-over.
constexpr std::size_t kScoresPerRange = 256;

float sum_of_squares(std::span<const float> values) {
  float sum = 0.0f;
  for (const float value : values) sum += value * value;
  return sum;
}

// Cosine over the common prefix, each sum in index order.
float cosine(std::span<const float> query, float query_norm, const core::Embedding& vector) {
  const std::size_t common = std::min(query.size(), vector.size());
  float dot = 0.0f;
  float squares = 0.0f;
  for (std::size_t component = 0; component < common; ++component) {
    dot += query[component] * vector[component];
    squares += vector[component] * vector[component];
  }
  if (squares == 0.0f || query_norm == 0.0f) return 0.0f;
  return dot / (std::sqrt(squares) * query_norm);
}

constexpr std::size_t kLanes = 8;
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

// Eight entries of one common length scored side by side: each lane still
// adds its products one component after another, in index order, and
// -ffp-contract=off keeps every product rounded on its own, so each lane
// gives cosine()'s bits while the eight sums no longer wait on each other.
void cosine_lanes(std::span<const float> query, float query_norm, const std::array<const float*, kLanes>& vectors,
                  std::size_t common, float* scores) {
  Lanes dot = {};
  Lanes squares = {};
  for (std::size_t component = 0; component < common; ++component) {
    Lanes row;
    for (std::size_t lane = 0; lane < kLanes; ++lane) row[lane] = vectors[lane][component];
    const Lanes products = row * query[component];
    dot = dot + products;
    const Lanes row_squares = row * row;
    squares = squares + row_squares;
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    scores[lane] = squares[lane] == 0.0f || query_norm == 0.0f ? 0.0f : dot[lane] / (std::sqrt(squares[lane]) * query_norm);
  }
}

struct Candidate {
  float score;
  std::size_t slot;  // the entry's first-stored position: ties keep it
};

bool ranks_before(const Candidate& left, const Candidate& right) {
  const bool left_is_nan = std::isnan(left.score);
  const bool right_is_nan = std::isnan(right.score);
  if (left_is_nan != right_is_nan) return right_is_nan;
  if (!left_is_nan && left.score != right.score) return left.score > right.score;
  return left.slot < right.slot;
}

}  // namespace

MemoryVectorStore::MemoryVectorStore() = default;
MemoryVectorStore::~MemoryVectorStore() = default;

void MemoryVectorStore::require_healthy() const {
  if (is_poisoned_) throw core::Error::other("rwlock poisoned");
}

std::vector<std::string> MemoryVectorStore::do_add(std::vector<core::Document> docs,
                                                   std::vector<core::Embedding> embeddings) {
  retrieval::require_one_vector_per_document(docs.size(), embeddings.size());
  std::unique_lock lock(mutex_);
  require_healthy();
  retrieval::PoisonOnUnwind poison(is_poisoned_);
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  for (std::size_t doc_idx = 0; doc_idx < docs.size(); ++doc_idx) {
    core::Document& document = docs[doc_idx];
    std::string id = generated_ids_.assign(document.id, [&](std::string_view candidate) {
      return slot_of_id_.contains(std::string(candidate));
    });
    document.id = id;
    const auto [slot, is_new] = slot_of_id_.try_emplace(id, entries_.size());
    if (is_new) {
      entries_.push_back({std::move(document), std::move(embeddings[doc_idx])});
    } else {
      entries_[slot->second] = {std::move(document), std::move(embeddings[doc_idx])};
    }
    ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<core::Document> MemoryVectorStore::do_similarity_search(std::span<const float> query, std::size_t k,
                                                                    const retrieval::MetadataFilter* filter) {
  if (std::any_of(query.begin(), query.end(), [](float value) { return std::isnan(value); })) {
    throw core::Error::invalid_input("query vector holds NaN");
  }
  std::shared_lock lock(mutex_);
  require_healthy();
  std::vector<Candidate> candidates;
  candidates.reserve(filter == nullptr ? entries_.size() : 0);
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
    if (retrieval::filter_admits(filter, entries_[slot].document.metadata)) candidates.push_back({0.0f, slot});
  }
  const float query_norm = std::sqrt(sum_of_squares(query));
  runtime::parallel_ranges(candidates.size(), kScoresPerRange, [&](std::size_t begin, std::size_t end) {
    std::size_t candidate_idx = begin;
    // Runs of eight with one common length go side by side; the rest alone.
    while (candidate_idx + kLanes <= end) {
      const std::size_t common = std::min(query.size(), entries_[candidates[candidate_idx].slot].vector.size());
      std::array<const float*, kLanes> vectors{};
      bool is_uniform = true;
      for (std::size_t lane = 0; lane < kLanes && is_uniform; ++lane) {
        const core::Embedding& vector = entries_[candidates[candidate_idx + lane].slot].vector;
        is_uniform = std::min(query.size(), vector.size()) == common;
        vectors[lane] = vector.data();
      }
      if (!is_uniform) {
        Candidate& candidate = candidates[candidate_idx++];
        candidate.score = cosine(query, query_norm, entries_[candidate.slot].vector);
        continue;
      }
      float scores[kLanes];
      cosine_lanes(query, query_norm, vectors, common, scores);
      for (std::size_t lane = 0; lane < kLanes; ++lane) candidates[candidate_idx + lane].score = scores[lane];
      candidate_idx += kLanes;
    }
    for (; candidate_idx < end; ++candidate_idx) {
      Candidate& candidate = candidates[candidate_idx];
      candidate.score = cosine(query, query_norm, entries_[candidate.slot].vector);
    }
  });
  const std::size_t kept = std::min(k, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(),
                    ranks_before);
  std::vector<core::Document> result;
  result.reserve(kept);
  for (std::size_t rank = 0; rank < kept; ++rank) {
    result.push_back(entries_[candidates[rank].slot].document);
    result.back().score = candidates[rank].score;
  }
  return result;
}

void MemoryVectorStore::do_remove(std::span<const std::string> ids) {
  std::unique_lock lock(mutex_);
  require_healthy();
  retrieval::PoisonOnUnwind poison(is_poisoned_);
  std::vector<bool> is_removed(entries_.size(), false);
  bool removed_any = false;
  for (const std::string& id : ids) {
    const auto slot = slot_of_id_.find(id);
    if (slot == slot_of_id_.end()) continue;
    is_removed[slot->second] = true;
    slot_of_id_.erase(slot);
    removed_any = true;
  }
  if (!removed_any) return;
  // Close the gaps, keeping the first-stored order that ties follow.
  std::size_t kept = 0;
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
    if (is_removed[slot]) continue;
    if (kept != slot) entries_[kept] = std::move(entries_[slot]);
    slot_of_id_[*entries_[kept].document.id] = kept;
    ++kept;
  }
  entries_.resize(kept);
}

std::size_t MemoryVectorStore::do_len() noexcept {
  std::shared_lock lock(mutex_);
  return is_poisoned_ ? 0 : entries_.size();
}

}  // namespace tarnwick::stores::memory
