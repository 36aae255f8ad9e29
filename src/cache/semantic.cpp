/*
 * Finds a stored chat response for a text whose embedding is close enough to that of an earlier
 * text. Entries lie oldest first in blocks of vectors held by shared pointers. insert_vector()
 * swaps in a new tail block under the exclusive lock, while nearest() copies the block pointers
 * under the shared lock and scans them after releasing it; embedding runs outside the lock too.
 * The model wrapper looks up the last user message, and on a miss calls the inner model and stores
 * its answer.
 */
#include "tarnwick/cache/semantic.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <mutex>
#include <utility>

#include "tarnwick/core/contract_call.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/trace/trace.hpp"
#include "tarnwick/vectors/vector_blocks.hpp"

namespace tarnwick::cache {

// Up to kLanes entries of one length, in one block of VectorBlocks, so that
// the scan runs the lanes' sums side by side in vector registers while each
// lane still adds its products one component after another, in index order,
// exactly as the scalar definition does.
struct SemanticCache::Block {
  static constexpr std::size_t kLanes = vectors::VectorBlocks::kLanes;

  vectors::VectorBlocks vectors;
  // responses[lane] belongs to the vector in the same lane; lanes not yet filled hold null.
  // Copying a block copies these pointers, not the responses.
  std::array<std::shared_ptr<const core::ChatResponse>, kLanes> responses;
};

namespace {

using Block = SemanticCache::Block;
constexpr std::size_t kLanes = Block::kLanes;

// `found` tells "no candidate yet" from a real similarity of 0.
struct Candidate {
  float similarity = 0;
  std::size_t index = 0;
  bool found = false;
};

// Left to right, a later candidate replaces the best unless the best is
// strictly greater; NaN never takes part.
void consider(Candidate& best, float similarity, std::size_t index) {
  if (std::isnan(similarity)) return;
  // On a tie the newer entry wins: 0.9 at index 3 and again at index 7 gives index 7.
  if (best.found && best.similarity > similarity) return;
  best = {similarity, index, true};
}

// `later` must cover higher indexes than `best`, since ties go to the second.
void merge(Candidate& best, const Candidate& later) {
  if (later.found) consider(best, later.similarity, later.index);
}

}  // namespace

// The blocks of the store at one moment. The shared pointers keep them alive for a scan even when
// clear() or an eviction drops them meanwhile.
struct SemanticCache::Snapshot {
  struct Range {
    std::shared_ptr<const Block> block;
    std::size_t first_lane;
    std::size_t end_lane;
    std::size_t first_index;  // the index of first_lane's entry in the store
  };
  std::vector<Range> ranges;
  std::size_t entry_count = 0;
};

namespace {

Candidate scan_ranges(std::span<const SemanticCache::Snapshot::Range> ranges, std::span<const float> query,
                      float query_norm) {
  Candidate best;
  std::array<float, kLanes> similarities{};
  for (const auto& range : ranges) {
    // Results start at slot 0 for first_lane: in a range that begins at lane 3, lane 5 is in slot
    // 2 and has the store index first_index + 2.
    range.block->vectors.cosine(query, query_norm, range.first_lane, range.end_lane, similarities.data());
    for (std::size_t lane = range.first_lane; lane < range.end_lane; ++lane) {
      consider(best, similarities[lane - range.first_lane], range.first_index + lane - range.first_lane);
    }
  }
  return best;
}

// Below this many components in all, one thread scans faster than a hand-off.
constexpr std::size_t kParallelWork = std::size_t{1} << 18;

}  // namespace

// The threshold is held to 0..1, so 1.5 becomes 1. NaN is kept, and the test in lookup() then
// fails for every entry: such a cache never hits.
SemanticCache::SemanticCache(std::shared_ptr<core::Embeddings> embedder, float threshold, std::uint64_t max_entries)
    : embedder_(std::move(embedder)),
      threshold_(std::isnan(threshold) ? threshold : std::clamp(threshold, 0.0f, 1.0f)),
      max_entries_(max_entries) {
  assert(embedder_ && "SemanticCache needs an embedder");
}

SemanticCache::~SemanticCache() = default;

SemanticCache::Snapshot SemanticCache::snapshot() const {
  Snapshot snapshot;
  std::shared_lock lock(mutex_);
  snapshot.ranges.reserve(blocks_.size());
  std::size_t index = 0;
  for (std::size_t block_idx = 0; block_idx < blocks_.size(); ++block_idx) {
    // Only the front block can have evicted lanes. With front_skip_ 2 and blocks of 4 and 3
    // entries, the ranges are lanes 2 and 3 from index 0 and lanes 0 to 2 from index 2, 5 entries
    // in all.
    const std::size_t first = block_idx == 0 ? front_skip_ : 0;
    const std::size_t end = blocks_[block_idx]->vectors.size();
    snapshot.ranges.push_back({blocks_[block_idx], first, end, index});
    index += end - first;
  }
  snapshot.entry_count = index;
  return snapshot;
}

// Picks the best entry without regard to the threshold. Gives nullopt for an empty store or when
// every similarity is NaN.
std::optional<SemanticCache::Nearest> SemanticCache::nearest(std::span<const float> query) const {
  const Snapshot taken = snapshot();
  if (taken.entry_count == 0) return std::nullopt;
  const float query_norm = std::sqrt(vectors::squared_norm(query));

  // A rough measure that counts each block as full: with 1024 components, 256 lanes reach
  // kParallelWork.
  std::size_t work = 0;
  for (const auto& range : taken.ranges) work += range.block->vectors.width() * kLanes;
  const std::size_t parts =
      work >= kParallelWork ? std::min(runtime::shared_runtime().worker_count(), taken.ranges.size()) : 1;

  Candidate best;
  if (parts <= 1) {
    best = scan_ranges(taken.ranges, query, query_norm);
  } else {
    // Contiguous shares of the blocks, merged in store order, give the
    // same choice as one pass from the oldest entry to the newest.
    const std::span<const Snapshot::Range> all(taken.ranges);
    std::vector<runtime::JoinHandle<Candidate>> others;
    // Rounded up, so fewer shares than `parts` may be needed: 5 ranges over 4 parts give a share
    // of 2, with starts at 0, 2 and 4, and the loop ends before a start at 6.
    const std::size_t share = (all.size() + parts - 1) / parts;
    for (std::size_t part = 1; part < parts && part * share < all.size(); ++part) {
      const auto slice = all.subspan(part * share, std::min(share, all.size() - part * share));
      // The slice is a view of taken.ranges, which has to stay in place until the task is joined.
      others.push_back(runtime::spawn([slice, query, query_norm] { return scan_ranges(slice, query, query_norm); }));
    }
    best = scan_ranges(all.subspan(0, std::min(share, all.size())), query, query_norm);
    // Joined in the order of the shares, not of their completion, so that ties still go to the
    // newest entry.
    for (auto& other : others) merge(best, other.get());
  }
  if (!best.found) return std::nullopt;

  // The ranges ascend, so the first one that ends past the index holds it. For index 3 with ranges
  // of 2 and 5 entries, the second matches and the lane is its first_lane + 1.
  for (const auto& range : taken.ranges) {
    const std::size_t size = range.end_lane - range.first_lane;
    if (best.index < range.first_index + size) {
      return Nearest{best.similarity, best.index, range.block->responses[range.first_lane + best.index - range.first_index]};
    }
  }
  return std::nullopt;  // not reached: the index lies in one of the ranges
}

std::optional<core::ChatResponse> SemanticCache::lookup(std::string_view text) {
  return core::contract_call([&]() -> std::optional<core::ChatResponse> {
    // Spares an empty cache the call to the embedder.
    if (len() == 0) return std::nullopt;
    const core::Embedding query = embedder_->embed_query(text);
    const std::optional<Nearest> found = nearest(query);
    // The negated >= makes a NaN threshold a miss; a plain < would let it through as a hit.
    if (!found || !(found->similarity >= threshold_)) return std::nullopt;
    TARNWICK_DEBUG("tarnwick_cache::semantic", "semantic cache hit", {"sim", found->similarity},
                   {"threshold", threshold_});
    return *found->response;
  });
}

void SemanticCache::insert(std::string_view text, core::ChatResponse response) {
  core::contract_call([&] { insert_vector(embedder_->embed_query(text), std::move(response)); });
}

void SemanticCache::insert_vector(core::Embedding vector, core::ChatResponse response) {
  auto stored = std::make_shared<const core::ChatResponse>(std::move(response));
  std::shared_ptr<const Block> dropped;  // released after the lock
  std::unique_lock lock(mutex_);
  // Eviction only moves front_skip_ on, and the block goes when all its entries are skipped. The
  // test for count_ > 0 keeps front() off an empty deque; it also means that with max_entries_ 0
  // the latest entry is kept.
  if (count_ > 0 && count_ >= max_entries_) {
    ++front_skip_;
    --count_;
    if (front_skip_ == blocks_.front()->vectors.size()) {
      dropped = std::move(blocks_.front());
      blocks_.pop_front();
      front_skip_ = 0;
    }
  }
  // Published blocks never change, since a lookup may be reading them: the
  // tail is replaced by a copy with one more lane.
  std::shared_ptr<Block> tail;
  // All vectors of a block have one width, so a vector of another length starts a new block even
  // while the tail has free lanes.
  const bool extends_tail = !blocks_.empty() && blocks_.back()->vectors.width() == vector.size() &&
                            blocks_.back()->vectors.size() < kLanes;
  if (extends_tail) {
    tail = std::make_shared<Block>(*blocks_.back());
  } else {
    tail = std::make_shared<Block>();
    tail->vectors = vectors::VectorBlocks(vector.size());
  }
  // The response goes in first: push_back() raises size(), which would then name the next lane.
  tail->responses[tail->vectors.size()] = std::move(stored);
  tail->vectors.push_back(vector);
  if (extends_tail) {
    blocks_.back() = std::move(tail);
  } else {
    blocks_.push_back(std::move(tail));
  }
  ++count_;
}

void SemanticCache::clear() {
  // Declared before the lock and so destroyed after it; freeing many blocks does not hold up other
  // threads.
  std::deque<std::shared_ptr<const Block>> dropped;
  std::unique_lock lock(mutex_);
  dropped.swap(blocks_);
  front_skip_ = 0;
  count_ = 0;
}

std::uint64_t SemanticCache::len() const {
  std::shared_lock lock(mutex_);
  return count_;
}

// ---- SemanticCachedChatModel ----------------------------------------------------

SemanticCachedChatModel::SemanticCachedChatModel(std::shared_ptr<core::ChatModel> inner,
                                                 std::shared_ptr<SemanticCache> cache)
    : inner_(std::move(inner)), cache_(std::move(cache)) {
  assert(inner_ && cache_ && "SemanticCachedChatModel needs a model and a cache");
}

std::string_view SemanticCachedChatModel::name() const { return inner_->name(); }

// The last user message alone is the key. Earlier messages and the options take no part in the
// match.
core::ChatResponse SemanticCachedChatModel::do_invoke(std::vector<core::Message> messages,
                                                      const core::ChatOptions& options) {
  const auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                      [](const core::Message& message) { return message.role == core::Role::kUser; });
  if (last_user == messages.rend()) return inner_->invoke(std::move(messages), options);
  // Kept as a string of its own, because `messages` is moved into the model before insert() needs
  // the text.
  const std::string text = last_user->text();
  if (std::optional<core::ChatResponse> hit = cache_->lookup(text)) return std::move(*hit);
  core::ChatResponse response = inner_->invoke(std::move(messages), options);
  // The answer is already there, so a core::Error from storing it is logged and the caller still
  // gets the response.
  try {
    cache_->insert(text, response);
  } catch (const core::Error& error) {
    TARNWICK_WARN("tarnwick_cache::semantic", "semantic cache insert failed (non-fatal)", {"error", error.what()});
  }
  return response;
}

// Streams pass the cache by in both directions: nothing is looked up and nothing is stored.
std::unique_ptr<core::ChatEventStream> SemanticCachedChatModel::do_stream(std::vector<core::Message> messages,
                                                                          const core::ChatOptions& options) {
  return inner_->stream(std::move(messages), options);
}

}  // namespace tarnwick::cache
