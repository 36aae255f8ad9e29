// MemoryVectorStore: documents and their vectors kept in the process, searched
// by an exact cosine scan over every document the filter admits. Meant for
// tests and collections up to about ten thousand documents.
//
// Ids are unique: adding a document under a stored id replaces it in place.
// A document without an id gets "m{}" (retrieval/generated_ids.hpp). Vectors
// of any length live side by side; a search compares the common prefix.
//
// A batch is stored in one pass that moves each document once and copies
// each vector once, into blocks of eight (vectors/vector_blocks.hpp), with
// ids found through a flat index over the entries (slot_index.hpp): an add
// of tens of thousands costs about what building NumPy's matrix and a dict
// of the documents does. add_rows takes vectors where the caller holds them.
//
// Thread safety: one read-write lock; searches and counts share it, adds and
// deletes take it alone. A write that ends abnormally part-way breaks the
// lock for good: add, search and delete then throw Other "rwlock poisoned"
// and len reads 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/retrieval/generated_ids.hpp"
#include "tarnwick/retrieval/vector_store.hpp"
#include "tarnwick/stores/memory/slot_index.hpp"
#include "tarnwick/vectors/vector_blocks.hpp"

namespace tarnwick::stores::memory {

class MemoryVectorStore final : public retrieval::VectorStore {
 public:
  MemoryVectorStore();
  ~MemoryVectorStore() override;

  // Every document with its vector, in first-stored order, and the count
  // of generated ids: a store restored from them answers every search as
  // this one does and gives the ids this one would give next (a pickle's
  // content).
  struct Saved {
    std::vector<std::pair<core::Document, core::Embedding>> entries;
    std::uint64_t generated_count = 0;
  };
  // The contract's add (retrieval::VectorStore::add: the same ids, errors,
  // lock and results) with the vectors given where they lie, one row per
  // document: each is copied once, into the store's own blocks. For a caller
  // that holds a batch as one matrix or as rows it does not own.
  std::vector<std::string> add_rows(std::vector<core::Document> docs, std::span<const std::span<const float>> rows);

  // Throws Other "rwlock poisoned".
  Saved save() const;
  // Puts `saved` into this store, which must be empty (a new one): throws
  // InvalidInput "saved store does not fit" otherwise.
  void restore(Saved saved);

  // A Saved as a pickle carries it: the documents as records, each with its
  // vector's width (tarnwick/retrieval/saved_records.hpp), the vectors
  // packed, and the count of generated ids. Reading one back takes outside
  // input and fails as the record readers do, also when the widths do not
  // cover the packed vectors exactly.
  struct Content {
    std::string records;
    std::string packed;
    std::uint64_t generated_count = 0;
  };
  static Content content_of(const Saved& saved);
  static Saved saved_of(const Content& content);

 private:
  struct Entry {
    core::Document document;  // its id is the entry's key
    core::Embedding vector;   // empty while the vectors live in blocks_
  };

  std::vector<std::string> do_add(std::vector<core::Document> docs, std::vector<core::Embedding> embeddings) override;
  // do_add's work. REQUIRES: the exclusive lock, a healthy store, one row per document.
  std::vector<std::string> add_locked(std::vector<core::Document> docs, std::span<const std::span<const float>> rows);
  // Scores by cosine similarity over the common prefix (the query's norm
  // over the whole query; 0 when either norm is 0), sums in index order, on
  // the data-parallel pool. Highest first; equal scores in the order the
  // documents were first stored; NaN scores last. A query holding NaN
  // throws InvalidInput "query vector holds NaN".
  std::vector<core::Document> do_similarity_search(std::span<const float> query, std::size_t k,
                                                   const retrieval::MetadataFilter* filter) override;
  void do_remove(std::span<const std::string> ids) override;
  std::size_t do_len() noexcept override;

  void require_healthy() const;
  // The id of the entry at `slot` (every stored document has one).
  std::string_view id_at(std::size_t slot) const noexcept { return *entries_[slot].document.id; }
  // Stores `row` for the entry at `slot`; a new entry's row in blocks_ waits
  // in `appended` (rows for the slots after blocks_.size(), in order) until
  // store_appended, so that a batch is stored a block at a time.
  void store_vector(std::size_t slot, bool is_new, std::span<const float> row,
                    std::vector<std::span<const float>>& appended);
  void store_appended(std::vector<std::span<const float>>& appended);
  // Moves every vector out of blocks_ into its entry: the store now holds
  // vectors of several lengths.
  void leave_blocks();
  void score_run(std::span<const float> query, float query_norm, std::size_t begin, std::size_t end,
                 float* scores) const;
  void score(std::span<const float> query, float query_norm, std::span<const std::size_t> slots, float* scores) const;

  mutable std::shared_mutex mutex_;
  bool is_poisoned_ = false;                                // GUARDED_BY(mutex_)
  std::vector<Entry> entries_;                              // GUARDED_BY(mutex_), in first-stored order
  // While every vector has one length (the usual case), they live here, in
  // slot order, scanned eight at a time with their norms taken at add.
  bool in_blocks_ = true;                                   // GUARDED_BY(mutex_)
  vectors::VectorBlocks blocks_;                            // GUARDED_BY(mutex_)
  SlotIndex slot_of_id_;                                    // GUARDED_BY(mutex_), over entries_' ids
  retrieval::GeneratedIds generated_ids_{"m"};              // GUARDED_BY(mutex_)
};

}  // namespace tarnwick::stores::memory
