// The semantic cache: answers a chat request from an earlier response when
// the text of its last user message embeds close enough (by cosine
// similarity) to one answered before. SemanticCache is the store;
// SemanticCachedChatModel consults it around an inner model's invoke.
//
// Similarity, in 32-bit floats with every sum taken in index order (so it
// is the same on every machine and build): over the first m components,
// m the shorter length, dot = Σ q·e and ee = Σ e·e; the query norm |q| is
// taken over the whole query. The similarity is 0 when |q| or ee is 0,
// else dot / (√ee · |q|). A zero vector therefore matches nothing above 0,
// and vectors of different lengths compare over their common prefix. A NaN
// similarity (from NaN or infinite components) is never chosen.
//
// The best entry is the one of greatest similarity, the newest among equals;
// a hit needs best ≥ threshold (a NaN threshold never hits). The threshold is
// clamped into [0, 1]. The store holds at most max_entries entries (at most
// one when max_entries is 0): an insert into a full store drops the oldest.
//
// Thread safety: every member may be called from any thread at once. A
// lookup works on a snapshot taken under a short read lock; no lock is held
// while embedding or comparing. The entries of a snapshot are shared, never
// copied: they are immutable once stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::cache {

class SemanticCache {
 public:
  // REQUIRES: embedder is not null.
  SemanticCache(std::shared_ptr<core::Embeddings> embedder, float threshold, std::uint64_t max_entries);
  ~SemanticCache();
  SemanticCache(const SemanticCache&) = delete;
  SemanticCache& operator=(const SemanticCache&) = delete;

  // Embeds `text` (not when the store is empty) and returns a copy of the
  // best entry's response when it is a hit, else nullopt. Emits the debug
  // event "semantic cache hit" (sim, threshold). Throws the embedder's error.
  std::optional<core::ChatResponse> lookup(std::string_view text);
  // Embeds `text` and appends an entry, dropping the oldest when full.
  // Throws the embedder's error; the store is then unchanged.
  void insert(std::string_view text, core::ChatResponse response);
  // The same without the embedder, for a vector at hand.
  void insert_vector(core::Embedding vector, core::ChatResponse response);
  void clear();
  std::uint64_t len() const;
  float threshold() const noexcept { return threshold_; }

  struct Nearest {
    float similarity;
    std::size_t index;  // 0 for the oldest entry
    std::shared_ptr<const core::ChatResponse> response;
  };
  // The best entry for `query` whatever the threshold, or nullopt for an
  // empty store (or one whose similarities are all NaN). Spreads the pass
  // over the shared runtime's workers when the store is large.
  std::optional<Nearest> nearest(std::span<const float> query) const;

  struct Block;
  struct Snapshot;

 private:
  Snapshot snapshot() const;

  const std::shared_ptr<core::Embeddings> embedder_;
  const float threshold_;
  const std::uint64_t max_entries_;

  mutable std::shared_mutex mutex_;
  // Entries oldest first, in blocks that never change once published; the
  // first `front_skip_` entries of the first block are evicted.
  std::deque<std::shared_ptr<const Block>> blocks_;  // guarded by mutex_
  std::size_t front_skip_ = 0;                       // guarded by mutex_
  std::uint64_t count_ = 0;                          // guarded by mutex_
};

// A chat decorator over a SemanticCache. invoke looks the last user
// message's text up (a conversation without one goes straight to the inner
// model), returns a hit as stored, and on a miss asks the inner model and
// inserts the answer; a failed insert is a warning event
// "semantic cache insert failed (non-fatal)", never the call's failure. A
// failed lookup fails the call without asking the model. Streams pass
// straight through; batch runs invoke on each conversation in turn.
class SemanticCachedChatModel final : public core::ChatModel {
 public:
  // REQUIRES: inner and cache are not null.
  SemanticCachedChatModel(std::shared_ptr<core::ChatModel> inner, std::shared_ptr<SemanticCache> cache);

  std::string_view name() const override;
  std::string cache_identity() const override { return inner_->cache_identity(); }

 private:
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  const std::shared_ptr<core::ChatModel> inner_;
  const std::shared_ptr<SemanticCache> cache_;
};

}  // namespace tarnwick::cache
