#include "tarnwick/stores/hnsw/hnsw_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "graph.hpp"
#include "kernels.hpp"

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/retrieval/remote_wire.hpp"
#include "tarnwick/trace/trace.hpp"
#include "tarnwick/vectors/row_terms.hpp"

namespace tarnwick::stores::hnsw {
namespace {

constexpr const char* kTraceTarget = "tarnwick_stores_hnsw";
// Points an add inserts under one hold of the shared lock: an add or delete
// waits for that many insertions at most.
constexpr std::size_t kInsertsPerHold = 16;
// Documents an add appends under one hold of the exclusive lock: a search
// waits for that many at most (a fraction of a millisecond).
constexpr std::size_t kAppendsPerHold = 256;
// A graph whose deleted points reach a fifth of it is rebuilt: the walk
// still steps through them, and they hold memory.
constexpr std::size_t kDeadShareDenominator = 5;
// A filtered walk keeps walking until it holds ef admitted points, so under
// a filter that admits few it wanders through most of the graph; scoring the
// admitted documents exactly is then cheaper, and exact. Few means no more
// than an unfiltered walk visits (about kWalkVisitsPerEf points per unit of
// ef), estimated from kFilterSample evenly spaced documents.
constexpr std::size_t kFilterSample = 512;
constexpr std::size_t kWalkVisitsPerEf = 16;

}  // namespace

namespace {

// A total order: no two hits share a slot, so sorting by it is stable.
bool nearer(const std::pair<float, std::size_t>& left, const std::pair<float, std::size_t>& right) {
  const bool left_is_nan = std::isnan(left.first);
  const bool right_is_nan = std::isnan(right.first);
  if (left_is_nan != right_is_nan) return right_is_nan;
  if (!left_is_nan && left.first != right.first) return left.first < right.first;
  return left.second < right.second;
}

// Four lanes at a time (what the baseline instruction set holds in one
// register), without an early exit: every search checks its query.
bool holds_nan(std::span<const float> values) noexcept {
  constexpr std::size_t kQuad = 4;
  typedef float Quad __attribute__((vector_size(kQuad * sizeof(float))));
  typedef std::int32_t QuadFlags __attribute__((vector_size(kQuad * sizeof(std::int32_t))));
  QuadFlags is_nan = {};
  std::size_t component = 0;
  for (; component + kQuad <= values.size(); component += kQuad) {
    Quad part;
    std::memcpy(&part, values.data() + component, sizeof part);
    is_nan |= part != part;
  }
  bool has_nan = (is_nan[0] | is_nan[1] | is_nan[2] | is_nan[3]) != 0;
  for (; component < values.size(); ++component) has_nan |= std::isnan(values[component]);
  return has_nan;
}

}  // namespace

// Storage a search reuses from one call to the next on its thread, so that
// a search allocates nothing but its result once its thread has searched
// before.
struct HnswVectorStore::SearchScratch {
  std::vector<std::pair<float, std::size_t>> found;
  std::vector<const float*> rows;
  // One run of hits' rows, then the query: its sum of squares comes from the
  // same pass, in the query's own lane.
  std::vector<const float*> run_rows;
  std::vector<float> dots;
  std::vector<float> squares;

  void trim() {
    if (found.capacity() > kernels::kMostKeptHits) *this = {};
  }
};

// Behind a call: with the thread-local named in the search itself, the
// compiler looks its address up again (a call into the dynamic linker) at
// nearly every use.
__attribute__((noinline)) HnswVectorStore::SearchScratch& HnswVectorStore::thread_scratch() noexcept {
  thread_local SearchScratch scratch;
  return scratch;
}

HnswVectorStore::HnswVectorStore(std::size_t ef_search, std::size_t ef_construction)
    : ef_search_(std::max<std::size_t>(ef_search, 1)), ef_construction_(std::max<std::size_t>(ef_construction, 16)) {}

HnswVectorStore::~HnswVectorStore() = default;

std::vector<std::string> HnswVectorStore::do_add(std::vector<core::Document> docs,
                                                 std::vector<core::Embedding> embeddings) {
  retrieval::require_one_vector_per_document(docs.size(), embeddings.size());
  // A point at a distance that is not a number has no place in the graph:
  // its links mislead every walk that passes it, not only its own document.
  std::size_t batch_width = 0;
  for (std::size_t doc_idx = 0; doc_idx < embeddings.size(); ++doc_idx) {
    retrieval::require_finite_embedding(embeddings[doc_idx], "", doc_idx);
    batch_width = std::max(batch_width, embeddings[doc_idx].size());
  }
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  // Taken before the batch shows, so that no search finds it appended but
  // not yet inserting (it would score the whole batch exactly): a search
  // sees the batch as it is linked. Only tried: an add that finds another
  // inserting leaves its batch to that one's loop, which goes on to the last
  // slot. Held while the batch is appended whatever becomes of it, so that
  // searches see none of it before the whole has shown.
  std::unique_lock<std::mutex> inserting(insert_mutex_, std::try_to_lock);
  bool inserts_in_place = false;
  for (std::size_t first = 0; first < docs.size(); first += kAppendsPerHold) {
    std::unique_lock lock(mutex_);
    if (first == 0) {
      // A batch larger than the graph is a bulk load: a rebuild on every
      // processor takes it in sooner than one thread inserting it.
      const bool is_bulk = docs.size() > indexed_count_.load(std::memory_order_relaxed);
      inserts_in_place = graph_ != nullptr && !rebuild_pending_ && batch_width <= graph_->width() && !is_bulk;
      if (inserts_in_place && inserting.owns_lock()) inserts_may_run_ = true;
      slots_of_id_.reserve(std::max(slots_.size() + docs.size(), 2 * slots_of_id_.size()));
    }
    const std::size_t end = std::min(docs.size(), first + kAppendsPerHold);
    for (std::size_t doc_idx = first; doc_idx < end; ++doc_idx) {
      core::Document& document = docs[doc_idx];
      std::string id = generated_ids_.assign(document.id, [&](std::string_view candidate) {
        return slots_of_id_.contains(std::string(candidate));
      });
      document.id = id;
      slots_of_id_[id].push_back(slots_.size());
      slots_.push_back({std::move(document), std::move(embeddings[doc_idx]), true});
      ++live_count_;
      ids.push_back(std::move(id));
    }
    if (end == docs.size() && !inserts_in_place && graph_ != nullptr) rebuild_pending_ = true;
  }
  if (!inserts_in_place) return ids;
  insert_pending(std::move(inserting));
  return ids;
}

void HnswVectorStore::insert_pending(std::unique_lock<std::mutex> inserting) {
  const bool is_marked = inserting.owns_lock();
  if (!is_marked) inserting.lock();
  // On this thread alone: the searches going on meanwhile keep the other
  // processors (inserting threads beside them, on a busy machine, take
  // turns with them and stretch their slowest by milliseconds).
  // Set and cleared under the exclusive lock: no search walks unlocked
  // beside an insert, whichever way the insertion ends.
  struct InsertsRunning {
    InsertsRunning(HnswVectorStore& store, bool is_marked) : store(store) {
      if (!is_marked) mark(true);
    }
    ~InsertsRunning() { mark(false); }
    void mark(bool value) {
      std::unique_lock lock(store.mutex_);
      store.inserts_may_run_ = value;
    }
    HnswVectorStore& store;
  } running(*this, is_marked);
  // Under the shared lock, searches walk the graph as it grows, reading each
  // point's links under hnswlib's own lock of that point (tried, never
  // waited for), from the entry point published after each insert. The lock is let go
  // every few points, so that adds and deletes get their turn during a long
  // batch.
  for (;;) {
    std::shared_lock lock(mutex_);
    // Another add's insertion, or a rebuild, may have taken these in already.
    const std::size_t first = indexed_count_.load(std::memory_order_relaxed);
    const std::size_t end = std::min(slots_.size(), first + kInsertsPerHold);
    if (graph_ == nullptr || rebuild_pending_ || first >= end) return;
    if (slots_.size() > graph_->capacity()) {
      make_graph_room(std::move(lock));
      continue;
    }
    // The batch fitted the graph when it was added, but a rebuild while it
    // was appended may have made a narrower one: the whole is rebuilt then.
    if (std::any_of(slots_.begin() + static_cast<std::ptrdiff_t>(first), slots_.begin() + static_cast<std::ptrdiff_t>(end),
                    [&](const Slot& slot) { return slot.vector.size() > graph_->width(); })) {
      lock.unlock();
      std::unique_lock exclusive(mutex_);
      if (graph_ != nullptr && indexed_count_.load(std::memory_order_relaxed) == first) rebuild_pending_ = true;
      continue;
    }
    for (std::size_t slot = first; slot < end; ++slot) {
      if (!slots_[slot].is_live) continue;
      graph_->insert(slots_[slot].vector, slot);
      graph_->publish_entry();
    }
    // Slots deleted before they were inserted never reach the graph.
    indexed_count_.store(end, std::memory_order_release);
  }
}

void HnswVectorStore::make_graph_room(std::shared_lock<std::shared_mutex> lock) {
  // Copied under the shared lock, beside searches: nothing writes the graph
  // meanwhile (this thread alone inserts, deletes and rebuilds wait for the
  // exclusive lock). Put in place under the exclusive lock unless a delete
  // or a rebuild came between; the old blocks are let go after it.
  const std::uint64_t writes = graph_writes_;
  std::shared_ptr<Graph::Room> room = graph_->make_room(slots_.size());
  lock.unlock();
  std::unique_lock exclusive(mutex_);
  if (graph_ != nullptr && graph_writes_ == writes) graph_->take_room(*room);
  exclusive.unlock();
}

std::shared_ptr<void> HnswVectorStore::TEST_hold_graph_locks() {
  std::unique_lock lock(mutex_);
  inserts_may_run_ = true;
  auto held = std::make_shared<std::vector<std::unique_lock<std::mutex>>>(graph_->TEST_lock_everything());
  return {held.get(), [this, held](void*) {
            held->clear();
            std::unique_lock lock(mutex_);
            inserts_may_run_ = false;
          }};
}

void HnswVectorStore::do_remove(std::span<const std::string> ids) {
  std::unique_lock lock(mutex_);
  for (const std::string& id : ids) {
    const auto found = slots_of_id_.find(id);
    if (found == slots_of_id_.end()) continue;
    for (const std::size_t slot : found->second) {
      slots_[slot].is_live = false;
      slots_[slot].document = {};
      slots_[slot].vector = {};
      --live_count_;
      if (slot < indexed_count_) {
        graph_->mark_deleted(slot);
        ++dead_in_graph_;
        ++graph_writes_;
      }
    }
    slots_of_id_.erase(found);
  }
}

HnswVectorStore::Saved HnswVectorStore::save() const {
  std::lock_guard inserting(insert_mutex_);
  std::unique_lock lock(mutex_);
  Saved saved;
  saved.slots.reserve(slots_.size());
  for (const Slot& slot : slots_) saved.slots.push_back({slot.document, slot.vector, slot.is_live});
  if (graph_ != nullptr) {
    saved.graph = graph_->save();
    saved.graph_width = graph_->width();
  }
  saved.indexed_count = indexed_count_.load(std::memory_order_relaxed);
  saved.dead_in_graph = dead_in_graph_;
  saved.rebuild_pending = rebuild_pending_;
  saved.generated_count = generated_ids_.count();
  return saved;
}

void HnswVectorStore::restore(Saved saved) {
  const auto require = [](bool holds, std::string_view why) {
    if (!holds) throw core::Error::invalid_input(fmt::format("saved store does not fit: {}", why));
  };
  require(saved.indexed_count <= saved.slots.size() && saved.dead_in_graph <= saved.indexed_count &&
              (!saved.graph.empty() || saved.indexed_count == 0),
          "its counts disagree");
  // Each point of a graph holds graph_width floats: a wider one than its
  // bytes could hold would only make the empty graph allocate it.
  require(saved.graph_width <= saved.graph.size() / sizeof(float), "its graph is wider than it holds");
  std::unique_ptr<Graph> graph;
  if (!saved.graph.empty()) {
    graph = std::make_unique<Graph>(saved.graph_width, 1, ef_construction_, ef_search_);
    // Every label below indexed_count: the slots from there on were never inserted.
    graph->load(saved.graph, saved.indexed_count, ef_search_);
  }
  for (std::size_t slot = 0; slot < saved.slots.size(); ++slot) {
    const SavedSlot& saved_slot = saved.slots[slot];
    // A rebuild and a delete look a live document up by its id.
    require(!saved_slot.is_live || saved_slot.document.id.has_value(), "a live document has no id");
    if (slot >= saved.indexed_count) continue;
    // The slots the graph took in: a live one is a live point (a delete
    // marks it), no wider than the graph (a walk reads its row there); a
    // dead one is no live point.
    const Graph::Label state = graph->label_state(slot);
    require(saved_slot.is_live ? state == Graph::Label::kLive && saved_slot.vector.size() <= saved.graph_width
                               : state != Graph::Label::kLive,
            "its documents and its graph disagree");
  }
  std::lock_guard inserting(insert_mutex_);
  std::unique_lock lock(mutex_);
  require(slots_.empty() && graph_ == nullptr, "the store is not empty");
  for (SavedSlot& slot : saved.slots) {
    const std::string id = slot.document.id.value_or("");
    if (slot.is_live) {
      slots_of_id_[id].push_back(slots_.size());
      ++live_count_;
    }
    slots_.push_back({std::move(slot.document), std::move(slot.vector), slot.is_live});
  }
  graph_ = std::move(graph);
  indexed_count_.store(saved.indexed_count, std::memory_order_release);
  dead_in_graph_ = saved.dead_in_graph;
  rebuild_pending_ = saved.rebuild_pending;
  generated_ids_.restore_count(saved.generated_count);
}

std::size_t HnswVectorStore::do_len() noexcept {
  std::shared_lock lock(mutex_);
  return live_count_;
}

bool HnswVectorStore::needs_exclusive_update() const noexcept {
  if (live_count_ == 0) return !slots_.empty() || graph_ != nullptr;
  return graph_ == nullptr || rebuild_pending_ ||
         dead_in_graph_ * kDeadShareDenominator >= indexed_count_.load(std::memory_order_relaxed);
}

void HnswVectorStore::rebuild_graph() {
  // Compact first: the graph's labels are the slots' positions. With none
  // deleted (a first build) the slots and their index stand as they are.
  if (live_count_ != slots_.size()) {
    std::deque<Slot> live;
    for (Slot& slot : slots_) {
      if (slot.is_live) live.push_back(std::move(slot));
    }
    slots_ = std::move(live);
    slots_of_id_.clear();
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) slots_of_id_[*slots_[slot].document.id].push_back(slot);
  }
  std::size_t width = 0;
  for (const Slot& slot : slots_) width = std::max(width, slot.vector.size());
  // Room for one point: the build loads the graph whole, with room for all.
  auto graph = std::make_unique<Graph>(width, 1, ef_construction_, ef_search_);
  graph->build(slots_.size(), [this](std::size_t slot) { return std::span<const float>(slots_[slot].vector); });
  graph_ = std::move(graph);
  ++graph_writes_;
  indexed_count_.store(slots_.size(), std::memory_order_release);
  dead_in_graph_ = 0;
  rebuild_pending_ = false;
  TARNWICK_DEBUG(kTraceTarget, "hnsw index rebuilt", {"n", slots_.size()});
}

void HnswVectorStore::bring_graph_up_to_date() {
  if (!needs_exclusive_update()) return;
  if (live_count_ == 0) {
    graph_.reset();
    ++graph_writes_;
    slots_.clear();
    indexed_count_.store(0, std::memory_order_release);
    dead_in_graph_ = 0;
    rebuild_pending_ = false;
    return;
  }
  rebuild_graph();
}

std::vector<std::pair<float, std::size_t>> HnswVectorStore::exact_nearest(std::span<const float> query,
                                                                          std::size_t k,
                                                                          const retrieval::MetadataFilter* filter,
                                                                          std::size_t first) const {
  std::vector<std::pair<float, std::size_t>> scored;
  for (std::size_t slot = first; slot < slots_.size(); ++slot) {
    const Slot& candidate = slots_[slot];
    if (!candidate.is_live || !retrieval::filter_admits(filter, candidate.document.metadata)) continue;
    scored.emplace_back(hnsw_point_distance(query, candidate.vector), slot);
  }
  const std::size_t kept = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept), scored.end(), nearer);
  scored.resize(kept);
  return scored;
}

bool HnswVectorStore::admits_few(const retrieval::MetadataFilter& filter, std::size_t ef) const {
  const std::size_t step = std::max<std::size_t>(slots_.size() / kFilterSample, 1);
  std::size_t sampled = 0;
  std::size_t admitted = 0;
  for (std::size_t slot = 0; slot < slots_.size(); slot += step) {
    ++sampled;
    admitted += slots_[slot].is_live && retrieval::filter_admits(&filter, slots_[slot].document.metadata) ? 1 : 0;
  }
  const double estimated = static_cast<double>(admitted) * static_cast<double>(slots_.size()) /
                           static_cast<double>(std::max<std::size_t>(sampled, 1));
  return estimated <= static_cast<double>(kWalkVisitsPerEf * ef);
}

void HnswVectorStore::rescore_exactly(std::span<const float> query, std::vector<std::pair<float, std::size_t>>& found,
                                      std::span<const float* const> rows, SearchScratch& scratch) const {
  const auto common_of = [&](std::size_t slot) { return std::min(query.size(), slots_[slot].vector.size()); };
  scratch.dots.resize(found.size() + 1);
  scratch.squares.resize(found.size() + 1);
  for (std::size_t first = 0; first < found.size();) {
    // A run of hits that share the common length, scored side by side, the
    // query's prefix beside them: its sum of squares, in index order, is the
    // one its norm takes.
    const std::size_t common = common_of(found[first].second);
    std::size_t end = first + 1;
    while (end < found.size() && common_of(found[end].second) == common) ++end;
    const std::span<const float> prefix = query.first(common);
    scratch.run_rows.assign(rows.begin() + static_cast<std::ptrdiff_t>(first),
                            rows.begin() + static_cast<std::ptrdiff_t>(end));
    scratch.run_rows.push_back(prefix.data());
    vectors::row_terms(prefix, scratch.run_rows, scratch.dots.data(), scratch.squares.data());
    const std::size_t query_lane = end - first;
    const float query_norm = std::sqrt(scratch.squares[query_lane]);
    for (std::size_t hit = first; hit < end; ++hit) {
      found[hit].first = 1.0f - scratch.dots[hit - first] /
                                    std::max(query_norm * std::sqrt(scratch.squares[hit - first]),
                                             kernels::kSmallestNormProduct);
    }
    first = end;
  }
}

std::vector<core::Document> HnswVectorStore::do_similarity_search(std::span<const float> query, std::size_t k,
                                                                  const retrieval::MetadataFilter* filter) {
  if (holds_nan(query)) throw core::Error::invalid_input("query vector holds NaN");
  std::shared_lock lock(mutex_);
  if (needs_exclusive_update()) {
    lock.unlock();
    {
      std::unique_lock exclusive(mutex_);
      bring_graph_up_to_date();
    }
    // A write may land here: an add is not seen by this search, a delete is
    // whole (its slots are dead and marked in the graph) before this lock.
    lock.lock();
  }
  if (k == 0 || graph_ == nullptr || live_count_ == 0) return {};
  // Slots from `indexed` on are a batch its add is inserting now: a search
  // beside that add may find some of them, those the graph has linked. A
  // batch left out (its insertion failed) is scored exactly, the walk then
  // asked for none of it.
  const std::size_t indexed = indexed_count_.load(std::memory_order_acquire);
  bool has_pending = false;
  if (indexed < slots_.size() && insert_mutex_.try_lock()) {
    has_pending = indexed_count_.load(std::memory_order_acquire) < slots_.size();
    insert_mutex_.unlock();
  }
  const std::size_t walked = has_pending ? indexed : slots_.size();
  const auto admission = [this, walked, filter](std::size_t slot) {
    return slot < walked && slots_[slot].is_live && retrieval::filter_admits(filter, slots_[slot].document.metadata);
  };
  // Holds a reference alone, which needs no allocation.
  const std::function<bool(std::size_t)> admits = std::cref(admission);
  SearchScratch& scratch = thread_scratch();
  std::vector<std::pair<float, std::size_t>>& found = scratch.found;
  std::vector<const float*>& rows = scratch.rows;
  const auto score_exactly = [&](std::size_t first) {
    found = exact_nearest(query, k, filter, first);
    rows.clear();
    for (const auto& [distance, slot] : found) rows.push_back(slots_[slot].vector.data());
  };
  bool is_exact = filter != nullptr && admits_few(*filter, std::max(ef_search_, k));
  if (is_exact) {
    score_exactly(0);
  } else {
    graph_->search(query, k, filter != nullptr || has_pending ? &admits : nullptr, inserts_may_run_, found, rows);
  }
  if (!is_exact && found.size() < k) {
    // The walk can miss admitted points (a selective filter, a graph cut by
    // deletes): when it found fewer than k, score what is admitted exactly.
    std::size_t admitted = 0;
    for (std::size_t slot = 0; slot < walked && admitted <= found.size(); ++slot) {
      admitted += admission(slot) ? 1 : 0;
    }
    if (admitted > found.size()) {
      score_exactly(0);
      is_exact = true;
    }
  }
  if (!is_exact && has_pending) {
    for (const auto& hit : exact_nearest(query, k, filter, indexed)) {
      found.push_back(hit);
      rows.push_back(slots_[hit.second].vector.data());
    }
  }
  // The hits' slots are far apart in a large store and not in cache: asked
  // for now, they arrive while the rescoring sums (it reads their lengths,
  // the result their documents).
  for (const auto& [distance, slot] : found) {
    const char* const bytes = reinterpret_cast<const char*>(&slots_[slot]);
    for (std::size_t offset = 0; offset < sizeof(Slot); offset += kernels::kCacheLine) __builtin_prefetch(bytes + offset);
  }
  rescore_exactly(query, found, rows, scratch);
  std::sort(found.begin(), found.end(), nearer);
  found.resize(std::min(found.size(), k));
  std::vector<core::Document> result;
  result.reserve(found.size());
  for (const auto& [distance, slot] : found) {
    result.push_back(slots_[slot].document);
    result.back().score = 1.0f - distance;
  }
  scratch.trim();
  return result;
}

}  // namespace tarnwick::stores::hnsw
