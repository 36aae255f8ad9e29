#include "tarnwick/stores/memory/memory_store.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "tarnwick/core/contract_call.hpp"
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
// How many documents ahead an add fetches the cell of an id it looks up:
// about the lookups that fit in one wait for memory.
constexpr std::size_t kLookupsAhead = 16;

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

// Room for `count` elements in all, grown at least geometrically: a batch
// moves the stored entries at most once, and many small adds no more often
// than one at a time would.
template <class Vector>
void make_room(Vector& vector, std::size_t count) {
  if (count > vector.capacity()) vector.reserve(std::max(count, 2 * vector.capacity()));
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
  const std::vector<std::span<const float>> rows(embeddings.begin(), embeddings.end());
  std::unique_lock lock(mutex_);
  require_healthy();
  return add_locked(std::move(docs), rows);
}

std::vector<std::string> MemoryVectorStore::add_rows(std::vector<core::Document> docs,
                                                     std::span<const std::span<const float>> rows) {
  return core::contract_call([&] {
    retrieval::require_one_vector_per_document(docs.size(), rows.size());
    std::unique_lock lock(mutex_);
    require_healthy();
    return add_locked(std::move(docs), rows);
  });
}

std::vector<std::string> MemoryVectorStore::add_locked(std::vector<core::Document> docs,
                                                       std::span<const std::span<const float>> rows) {
  retrieval::PoisonOnUnwind poison(is_poisoned_);
  make_room(entries_, entries_.size() + docs.size());
  slot_of_id_.reserve(slot_of_id_.size() + docs.size());
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  std::vector<std::span<const float>> appended;
  const auto id_of = [this](std::size_t slot) { return id_at(slot); };
  // The given ids' hashes, each taken kLookupsAhead documents early and its
  // cell fetched then, while the documents before it are stored.
  std::vector<std::uint64_t> hashes(docs.size());
  const auto look_ahead = [&](std::size_t doc_idx) {
    if (doc_idx >= docs.size() || !docs[doc_idx].id) return;
    hashes[doc_idx] = SlotIndex::hash_of(*docs[doc_idx].id);
    slot_of_id_.prefetch(hashes[doc_idx]);
  };
  for (std::size_t doc_idx = 0; doc_idx < kLookupsAhead; ++doc_idx) look_ahead(doc_idx);
  for (std::size_t doc_idx = 0; doc_idx < docs.size(); ++doc_idx) {
    look_ahead(doc_idx + kLookupsAhead);
    core::Document& document = docs[doc_idx];
    const bool has_own_id = document.id.has_value();
    std::string id = generated_ids_.assign(document.id, [&](std::string_view candidate) {
      return slot_of_id_.find(candidate, id_of).has_value();
    });
    const std::uint64_t hash = has_own_id ? hashes[doc_idx] : SlotIndex::hash_of(id);
    const auto [slot, is_new] = slot_of_id_.try_emplace(id, hash, entries_.size(), id_of);
    document.id = id;
    if (is_new) entries_.push_back({std::move(document), {}});
    else entries_[slot].document = std::move(document);
    store_vector(slot, is_new, rows[doc_idx], appended);
    ids.push_back(std::move(id));
  }
  store_appended(appended);
  return ids;
}

void MemoryVectorStore::store_vector(std::size_t slot, bool is_new, std::span<const float> row,
                                     std::vector<std::span<const float>>& appended) {
  // The first vector of an empty store sets the width of its blocks.
  if (in_blocks_ && blocks_.size() == 0 && appended.empty() && entries_.size() == 1) {
    blocks_ = vectors::VectorBlocks(row.size());
  }
  if (in_blocks_ && row.size() != blocks_.width()) {
    store_appended(appended);
    leave_blocks();
  }
  if (!in_blocks_) {
    entries_[slot].vector.assign(row.begin(), row.end());
  } else if (is_new) {
    appended.push_back(row);
  } else {
    // The slot may be one still waiting in `appended`.
    store_appended(appended);
    blocks_.assign(slot, row);
  }
}

void MemoryVectorStore::store_appended(std::vector<std::span<const float>>& appended) {
  blocks_.append(appended);
  appended.clear();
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
  const auto id_of = [this](std::size_t slot) { return id_at(slot); };
  for (const std::string& id : ids) {
    const std::optional<std::size_t> slot = slot_of_id_.find(id, id_of);
    if (!slot) continue;
    is_removed[*slot] = true;
    removed_any = true;
  }
  if (!removed_any) return;
  if (in_blocks_) {
    std::vector<bool> is_kept(is_removed.size());
    for (std::size_t slot = 0; slot < is_removed.size(); ++slot) is_kept[slot] = !is_removed[slot];
    blocks_.keep_only(is_kept);
  }
  // Close the gaps, keeping the first-stored order that ties follow; the
  // index is built again over the slots that remain.
  slot_of_id_.clear();
  std::size_t kept = 0;
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
    if (is_removed[slot]) continue;
    if (kept != slot) entries_[kept] = std::move(entries_[slot]);
    slot_of_id_.try_emplace(id_at(kept), SlotIndex::hash_of(id_at(kept)), kept, id_of);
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
  std::vector<std::span<const float>> rows;
  documents.reserve(saved.entries.size());
  rows.reserve(saved.entries.size());
  for (auto& [document, vector] : saved.entries) {
    documents.push_back(std::move(document));
    rows.emplace_back(vector);
  }
  std::unique_lock lock(mutex_);
  require_healthy();
  if (!entries_.empty()) throw core::Error::invalid_input("saved store does not fit");
  add_locked(std::move(documents), rows);
  // The adds above counted the saved documents; the original counted every
  // one it was ever given, deleted and replaced ones too.
  generated_ids_.restore_count(saved.generated_count);
}

std::size_t MemoryVectorStore::do_len() noexcept {
  std::shared_lock lock(mutex_);
  return is_poisoned_ ? 0 : entries_.size();
}

}  // namespace tarnwick::stores::memory
