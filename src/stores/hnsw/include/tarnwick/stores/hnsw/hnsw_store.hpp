// HnswVectorStore: documents and their vectors kept in the process, searched
// through an approximate nearest-neighbour graph (HNSW, hnswlib's), meant for
// a hundred thousand documents and more.
//
// An add appends its documents and, when the store has a graph, inserts
// them into it in place on its own thread, a few points at a time, so that
// searches go on beside it: a search may find those already linked. A delete marks. The next search rebuilds the
// whole graph only when it has none yet, when a vector is wider than the
// graph's points, when an add brought more documents than the graph held
// (a bulk load), or when deleted points make up a fifth of it (the debug
// event "hnsw index rebuilt", field `n`, target tarnwick_stores_hnsw). A
// rebuild links the points on every data-parallel thread as hnswlib's insert
// links them (same M and ef_construction, same choice of neighbours), then
// hands the graph to hnswlib's index; while it runs, the graph and its
// saved copy are held at once.
//
// Ids are not unique: adding a stored id stores a further document, and a
// delete of the id removes every one. A document without an id gets "h{}"
// (retrieval/generated_ids.hpp).
//
// Distance between a query or stored vector a and a stored vector b, over
// their common prefix m: 1 − dot / max(√aa · √bb, 1e-12), each sum in index
// order; a result's score is 1 − distance, its cosine similarity. The graph
// walks by the same formula summed in vector registers (the last bits may
// differ); the scores returned are always the in-order ones.
//
// Thread safety: one read-write lock. Adds and deletes take it alone, an
// add a few hundred documents at a time, to append them, and once more for
// a moment when the graph needs more room (copied beforehand under the
// shared lock); a search takes it alone only to rebuild the graph, and
// searches under the shared lock, beside other searches, counts and an
// add's insertion, which holds it shared a few points at a time. The store
// never moves a slot to grow: a search waits for no copy of the store. A search beside an insertion never waits for it: it
// reads a point's links only under hnswlib's lock of that point, tried and
// never waited for (a point being rewritten is tried again later, then
// walked past), and starts from the entry point the inserting thread
// published last, not under hnswlib's global lock. An inserting thread that
// loses its processor costs a search beside it a little recall at most.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarnwick/retrieval/generated_ids.hpp"
#include "tarnwick/retrieval/vector_store.hpp"

namespace tarnwick::stores::hnsw {

// The distance above; exposed for tests and benchmarks.
float hnsw_point_distance(std::span<const float> a, std::span<const float> b) noexcept;

class HnswVectorStore final : public retrieval::VectorStore {
 public:
  // `ef_search` below 1 counts as 1, `ef_construction` below 16 as 16.
  explicit HnswVectorStore(std::size_t ef_search = 64, std::size_t ef_construction = 200);
  ~HnswVectorStore() override;

  std::size_t ef_search() const noexcept { return ef_search_; }
  std::size_t ef_construction() const noexcept { return ef_construction_; }

  // Everything a search reads, for a copy of the store (a pickle): every
  // document ever stored with its vector (deleted ones marked, as the graph
  // knows them by position), the graph as hnswlib saves it and the graph's
  // bookkeeping. A store restored from it walks the same graph, so it answers every search as this one
  // does, and links later adds as this one does (a point's level comes from its position); a rebuild
  // would not promise that, as the parallel insertion of a rebuild makes a different graph each time.
  struct SavedSlot {
    core::Document document;
    core::Embedding vector;
    bool is_live = true;
  };
  struct Saved {
    std::vector<SavedSlot> slots;
    std::string graph;  // hnswlib's saved index; empty without a graph
    std::size_t graph_width = 0;
    std::size_t indexed_count = 0;
    std::size_t dead_in_graph = 0;
    bool rebuild_pending = false;
    // The count of generated ids: a rebuild drops deleted slots, so the
    // slots alone do not tell it.
    std::uint64_t generated_count = 0;
  };
  // Waits for an insertion in progress to end.
  Saved save() const;
  // Puts `saved` into this store, which must be empty (a new one). Throws
  // InvalidInput "saved store does not fit: {why}" unless it is what a store
  // could have saved: counts that agree, an id for every live document, and
  // a graph whose points are the live documents it took in (and "saved
  // graph does not read: {why}" for a graph that is not whole).
  void restore(Saved saved);

  // A Saved as a pickle carries it: a record of the slots (each document's
  // record, its vector's width, its liveness; tarnwick/retrieval/
  // saved_records.hpp) and of the graph's bookkeeping, the vectors packed,
  // and the graph as hnswlib saves it. Reading one back takes outside input
  // and fails as the record readers do, also when the widths do not cover
  // the packed vectors exactly; restore checks the rest.
  struct Content {
    std::string record;
    std::string packed;
    std::string graph;
  };
  static Content content_of(Saved saved);
  static Saved saved_of(Content content);

  class Graph;  // the hnswlib index and its point layout (src/stores/hnsw/graph.hpp)

  // For tests: until the returned hold is dropped (on the thread that took
  // it), searches run as beside an add's insertion whose thread lost its
  // processor while it held hnswlib's global lock and every point's lock.
  // REQUIRES: a graph; no add meanwhile.
  std::shared_ptr<void> TEST_hold_graph_locks();

 private:
  struct Slot {
    core::Document document;
    core::Embedding vector;
    bool is_live = true;
  };

  // A vector holding a component that is not finite (NaN, an infinity)
  // throws InvalidInput "embedding {i} holds a component that is not finite"
  // and stores nothing: its distances would mislead every walk through it.
  std::vector<std::string> do_add(std::vector<core::Document> docs, std::vector<core::Embedding> embeddings) override;
  // At most k documents, nearest first: the graph's answer searched with
  // ef = max(ef_search, k), the filter applied inside the walk. A filter
  // estimated to admit few documents, and a walk that finds fewer than k of
  // those the filter admits, have the admitted documents scored exactly
  // instead, so a selective filter still gets its k nearest. A query holding NaN throws InvalidInput "query vector
  // holds NaN".
  std::vector<core::Document> do_similarity_search(std::span<const float> query, std::size_t k,
                                                   const retrieval::MetadataFilter* filter) override;
  void do_remove(std::span<const std::string> ids) override;
  std::size_t do_len() noexcept override;

  // REQUIRES: the lock. True when the graph must be made anew (or let go)
  // before a search: none for the live documents, one left with none, a
  // batch it could not take in place (a wider vector), or a fifth of it dead.
  bool needs_exclusive_update() const noexcept;
  // REQUIRES: the exclusive lock.
  void bring_graph_up_to_date();
  void rebuild_graph();
  // Inserts the slots added after the graph's last point, holding the
  // shared lock a few points at a time: searches go on meanwhile, adds and
  // deletes between them. Makes the graph room as it needs it. `inserting` is on insert_mutex_; when it owns it,
  // its owner marked inserts_may_run_ already. REQUIRES: no other lock held.
  void insert_pending(std::unique_lock<std::mutex> inserting);
  // Gives the graph room for every slot. REQUIRES: `lock` held; this thread
  // the inserting one.
  void make_graph_room(std::shared_lock<std::shared_mutex> lock);
  struct SearchScratch;  // a thread's storage for its searches (hnsw_store.cpp)
  static SearchScratch& thread_scratch() noexcept;

  // REQUIRES: the shared lock. Sets each hit's distance to its exact one
  // (hnsw_point_distance), the walk's being close but not always the same bits;
  // rows[i] holds the components of found[i]'s vector (the slot's or the
  // graph's copy).
  void rescore_exactly(std::span<const float> query, std::vector<std::pair<float, std::size_t>>& found,
                       std::span<const float* const> rows, SearchScratch& scratch) const;
  // REQUIRES: the shared lock. True when `filter` is estimated to admit so
  // few documents that scoring them exactly costs less than a walk to ef.
  bool admits_few(const retrieval::MetadataFilter& filter, std::size_t ef) const;
  // REQUIRES: the shared lock. The admitted live slots from `first` on,
  // scored exactly: the k nearest.
  std::vector<std::pair<float, std::size_t>> exact_nearest(std::span<const float> query, std::size_t k,
                                                           const retrieval::MetadataFilter* filter,
                                                           std::size_t first = 0) const;

  const std::size_t ef_search_;
  const std::size_t ef_construction_;

  mutable std::shared_mutex mutex_;
  std::deque<Slot> slots_;                                             // GUARDED_BY(mutex_); label = position
  std::size_t live_count_ = 0;                                         // GUARDED_BY(mutex_)
  std::unordered_map<std::string, std::vector<std::size_t>> slots_of_id_;  // GUARDED_BY(mutex_), live slots
  retrieval::GeneratedIds generated_ids_{"h"};                         // GUARDED_BY(mutex_)
  std::unique_ptr<Graph> graph_;                                       // GUARDED_BY(mutex_)
  // Slots [0, n) went into the graph. Written under either lock by the one
  // inserting thread (insert_mutex_) or under the exclusive lock; read under
  // either.
  std::atomic<std::size_t> indexed_count_{0};
  // An add is inserting into the graph under the shared lock: searches read
  // each point's links under the graph's lock of that point, tried. Set and
  // cleared under the exclusive lock, so that no search walks unlocked
  // beside an insert.
  bool inserts_may_run_ = false;   // GUARDED_BY(mutex_)
  std::size_t dead_in_graph_ = 0;  // GUARDED_BY(mutex_): of those, the deleted ones
  bool rebuild_pending_ = false;   // GUARDED_BY(mutex_): a batch the graph could not take in place
  // Counts the writes to the graph other than inserts (deletes, rebuilds):
  // room copied for the graph fits it only while this stands still.
  std::uint64_t graph_writes_ = 0;  // GUARDED_BY(mutex_)
  mutable std::mutex insert_mutex_;  // one batch inserted at a time
};

}  // namespace tarnwick::stores::hnsw
