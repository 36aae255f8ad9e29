#include "tarnwick/stores/memory/memory_store.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "tarnwick/core/error.hpp"
#include "tarnwick/retrieval/poison_on_unwind.hpp"
#include "tarnwick/runtime/data_parallel.hpp"
#include "tarnwick/vectors/cosine.hpp"

namespace tarnwick::stores::memory {
namespace {

// Below this many candidates a runner is not worth a hand-over.
constexpr std::size_t kScoresPerShare = 1024;
// A piece holds about this many components (384 KiB of them), in whole
// runs of the 32 vectors a scan sums side by side: a runner that loses its
// processor holds up one piece, and a piece is still long enough that
// claiming it costs next to nothing.
constexpr std::size_t kScoredPerPiece = 96 * 1024;
constexpr std::size_t kVectorsPerRun = 32;

// Cosine over the common prefix, each sum in index order, against the norm
// of the whole query.
float cosine(std::span<const float> query, float query_norm, const core::Embedding& vector) {
  const vectors::CosineTerms terms = vectors::cosine_terms(query, vector);
  return vectors::cosine_of(terms.dot, terms.squares_b, query_norm);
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

// Keeps in `best`, a heap whose top ranks last, the `kept` candidates that
// rank first of all it has been offered.
void keep_best(std::vector<Candidate>& best, std::size_t kept, Candidate candidate) {
  if (best.size() < kept) {
    best.push_back(candidate);
    std::push_heap(best.begin(), best.end(), ranks_before);
  } else if (kept != 0 && ranks_before(candidate, best.front())) {
    std::pop_heap(best.begin(), best.end(), ranks_before);
    best.back() = candidate;
    std::push_heap(best.begin(), best.end(), ranks_before);
  }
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
  return add_locked(std::move(docs), std::move(embeddings));
}

std::vector<std::string> MemoryVectorStore::add_locked(std::vector<core::Document> docs,
                                                       std::vector<core::Embedding> embeddings) {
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
    if (is_new) entries_.push_back({std::move(document), {}});
    else entries_[slot->second].document = std::move(document);
    store_vector(slot->second, std::move(embeddings[doc_idx]));
    ids.push_back(std::move(id));
  }
  return ids;
}

void MemoryVectorStore::store_vector(std::size_t slot, core::Embedding vector) {
  if (in_blocks_ && blocks_.size() == 0 && entries_.size() == 1) blocks_ = vectors::VectorBlocks(vector.size());
  if (in_blocks_ && vector.size() != blocks_.width()) leave_blocks();
  if (!in_blocks_) {
    entries_[slot].vector = std::move(vector);
  } else if (slot == blocks_.size()) {
    blocks_.push_back(vector);
  } else {
    blocks_.assign(slot, vector);
  }
}

void MemoryVectorStore::leave_blocks() {
  for (std::size_t slot = 0; slot < blocks_.size(); ++slot) entries_[slot].vector = blocks_.vector(slot);
  blocks_.clear();
  in_blocks_ = false;
}

// Writes the scores of the slots [begin, end) into `scores`.
void MemoryVectorStore::score_run(std::span<const float> query, float query_norm, std::size_t begin, std::size_t end,
                                  float* scores) const {
  if (in_blocks_) {
    blocks_.cosine(query, query_norm, begin, end, scores);
    return;
  }
  for (std::size_t slot = begin; slot < end; ++slot) scores[slot - begin] = cosine(query, query_norm, entries_[slot].vector);
}

// Writes the score of each of `slots` (ascending) into `scores`.
void MemoryVectorStore::score(std::span<const float> query, float query_norm, std::span<const std::size_t> slots,
                              float* scores) const {
  // Runs of consecutive slots are scanned as one range of the blocks.
  std::size_t run_begin = 0;
  while (run_begin < slots.size()) {
    std::size_t run_end = run_begin + 1;
    while (run_end < slots.size() && slots[run_end] == slots[run_end - 1] + 1) ++run_end;
    score_run(query, query_norm, slots[run_begin], slots[run_end - 1] + 1, scores + run_begin);
    run_begin = run_end;
  }
}

std::vector<core::Document> MemoryVectorStore::do_similarity_search(std::span<const float> query, std::size_t k,
                                                                    const retrieval::MetadataFilter* filter) {
  if (std::any_of(query.begin(), query.end(), [](float value) { return std::isnan(value); })) {
    throw core::Error::invalid_input("query vector holds NaN");
  }
  std::shared_lock lock(mutex_);
  require_healthy();
  // Without a filter every slot is a candidate: slot i sits at position i.
  std::vector<std::size_t> slots;
  if (filter != nullptr) {
    for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
      if (retrieval::filter_admits(filter, entries_[slot].document.metadata)) slots.push_back(slot);
    }
  }
  const std::size_t candidates = filter == nullptr ? entries_.size() : slots.size();
  const std::size_t kept = std::min(k, candidates);
  const float query_norm = std::sqrt(vectors::squared_norm(query));
  // Each runner picks its own best `kept` over the pieces it claims, merged
  // into `best` as it ends: the ranks are a total order, so the merge picks
  // what one pass would.
  std::vector<Candidate> best;
  std::mutex best_mutex;
  const std::size_t width = std::max<std::size_t>(query.size(), 1);
  const std::size_t piece = std::max(kVectorsPerRun, kScoredPerPiece / width / kVectorsPerRun * kVectorsPerRun);
  runtime::parallel_pieces(candidates, piece, kScoresPerShare, [&](runtime::PieceClaims::Runner next_piece) {
    std::vector<Candidate> best_of_runner;
    best_of_runner.reserve(kept);
    std::vector<float> scores(piece);
    for (std::size_t begin = 0, end = 0; next_piece(begin, end);) {
      if (filter == nullptr) {
        score_run(query, query_norm, begin, end, scores.data());
      } else {
        score(query, query_norm, std::span(slots).subspan(begin, end - begin), scores.data());
      }
      for (std::size_t position = begin; position < end; ++position) {
        const Candidate candidate{scores[position - begin], filter == nullptr ? position : slots[position]};
        // Once `kept` are held, most candidates rank below the worst of them:
        // turned away here, by one inline comparison.
        if (best_of_runner.size() == kept && (kept == 0 || !ranks_before(candidate, best_of_runner.front()))) continue;
        keep_best(best_of_runner, kept, candidate);
      }
    }
    std::lock_guard merge(best_mutex);
    for (const Candidate& candidate : best_of_runner) keep_best(best, kept, candidate);
  });
  std::sort_heap(best.begin(), best.end(), ranks_before);
  std::vector<core::Document> result;
  result.reserve(best.size());
  for (const Candidate& candidate : best) {
    result.push_back(entries_[candidate.slot].document);
    result.back().score = candidate.score;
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
  if (in_blocks_) {
    std::vector<bool> is_kept(is_removed.size());
    for (std::size_t slot = 0; slot < is_removed.size(); ++slot) is_kept[slot] = !is_removed[slot];
    blocks_.keep_only(is_kept);
  }
  // Close the gaps, keeping the first-stored order that ties follow.
  std::size_t kept = 0;
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
    if (is_removed[slot]) continue;
    if (kept != slot) entries_[kept] = std::move(entries_[slot]);
    slot_of_id_[*entries_[kept].document.id] = kept;
    ++kept;
  }
  entries_.resize(kept);
  if (entries_.empty()) {
    // An empty store takes the length of the next vector it is given.
    in_blocks_ = true;
    blocks_.clear();
  }
}

MemoryVectorStore::Saved MemoryVectorStore::save() const {
  std::shared_lock lock(mutex_);
  require_healthy();
  Saved saved;
  saved.entries.reserve(entries_.size());
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
    saved.entries.emplace_back(entries_[slot].document, in_blocks_ ? blocks_.vector(slot) : entries_[slot].vector);
  }
  saved.generated_count = generated_ids_.count();
  return saved;
}

void MemoryVectorStore::restore(Saved saved) {
  std::vector<core::Document> documents;
  std::vector<core::Embedding> vectors;
  documents.reserve(saved.entries.size());
  vectors.reserve(saved.entries.size());
  for (auto& [document, vector] : saved.entries) {
    documents.push_back(std::move(document));
    vectors.push_back(std::move(vector));
  }
  std::unique_lock lock(mutex_);
  require_healthy();
  if (!entries_.empty()) throw core::Error::invalid_input("saved store does not fit");
  add_locked(std::move(documents), std::move(vectors));
  // The adds above counted the saved documents; the original counted every
  // one it was ever given, deleted and replaced ones too.
  generated_ids_.restore_count(saved.generated_count);
}

std::size_t MemoryVectorStore::do_len() noexcept {
  std::shared_lock lock(mutex_);
  return is_poisoned_ ? 0 : entries_.size();
}

}  // namespace tarnwick::stores::memory
