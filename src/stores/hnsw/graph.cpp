#include "graph.hpp"
#include "memory_file.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

#include <hnswlib/hnswlib.h>

#include <cerrno>
#include <string>

#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/data_parallel.hpp"

namespace tarnwick::stores::hnsw {

using Index = hnswlib::HierarchicalNSW<float>;

using kernels::kHeaderFloats;
using kernels::kLanes;
using kernels::Lanes;

class HnswVectorStore::Graph::Space final : public hnswlib::SpaceInterface<float> {
 public:
  explicit Space(std::size_t width) noexcept : width_(width) {}

  std::size_t get_data_size() override { return (width_ + kHeaderFloats) * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return kernels::fastest_point_distance(); }
  void* get_dist_func_param() override { return &width_; }

 private:
  std::size_t width_;
};

namespace {

// A build writes its points a range of this many at a time, and inserts
// them a few at a time, so that a thread that loses its processor on a busy
// machine holds up a few insertions, not a share of the graph; below
// kInsertsPerShare points a thread is not worth starting.
constexpr std::size_t kPointsPerRange = 1024;
constexpr std::size_t kInsertsPerPiece = 4;
constexpr std::size_t kInsertsPerShare = 64;

// Admits the points whose labels the caller's predicate admits.
class LabelFilter final : public hnswlib::BaseFilterFunctor {
 public:
  explicit LabelFilter(const std::function<bool(std::size_t)>& admits) noexcept : admits_(admits) {}
  bool operator()(hnswlib::labeltype label) override { return admits_(static_cast<std::size_t>(label)); }

 private:
  const std::function<bool(std::size_t)>& admits_;
};

// A search's storage, kept for the thread's next search: it allocates
// nothing then.
struct WalkStorage {
  std::vector<float> point;
  std::vector<kernels::WalkHit> nearest;
};

// Behind a call, so that the search looks the thread-local up once.
__attribute__((noinline)) WalkStorage& walk_storage() noexcept {
  thread_local WalkStorage scratch;
  return scratch;
}

__attribute__((noinline)) std::vector<float>& insert_storage() noexcept {
  thread_local std::vector<float> point;
  return point;
}

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::size_t kHugePagesPerCopy = 16;

// Asks for 2 MiB pages behind the graph's points (transparent huge pages,
// where the system leaves them to the program): a walk, and every insert's
// search, reads points scattered over the whole block, and with 4 KiB pages
// nearly each one costs a miss of the address cache besides the data's own.
// hnswlib leaves the block untouched until points are written, so the pages
// are made huge as they are first touched. Only a hint: without it the
// graph works the same.
void advise_huge_pages(const void* block, std::size_t size) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t end = begin + size;
  const std::uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t last = end / kHugePage * kHugePage;
  if (first < last) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// A bulk build's points: a block on 2 MiB bounds, freed with free().
struct FreeBlock {
  template <class T>
  void operator()(T* block) const noexcept {
    std::free(block);
  }
};

std::unique_ptr<char, FreeBlock> points_block(std::size_t size) {
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + kHugePage - 1) / kHugePage * kHugePage;
  std::unique_ptr<char, FreeBlock> block(static_cast<char*>(std::aligned_alloc(kHugePage, rounded)));
  if (block == nullptr) throw std::bad_alloc();
  advise_huge_pages(block.get(), rounded);
  return block;
}

// A point's level in the graph, from its label alone: the level l or above
// with chance M^-l, as hnswlib draws one, but not from hnswlib's generator,
// whose draws depend on every level drawn before (a copy of the graph starts
// its generator afresh, so its later points would get other levels than the
// original's, and another graph) and whose distribution is the C++
// library's. With M = 16, the count of leading zero nibbles of a 64-bit hash
// of the label: each nibble is zero with chance 1/16.
constexpr int kLevelBitsPerStep = 4;
static_assert(std::size_t{1} << kLevelBitsPerStep == kernels::kLinksPerNode,
              "a level is a count of leading zero groups of log2(M) bits");
constexpr std::uint64_t kLevelSeed = 100;  // any constant: a level depends on the label alone

int level_of(std::size_t label) noexcept {
  // splitmix64's finaliser: consecutive labels give unrelated bits.
  std::uint64_t mixed = (static_cast<std::uint64_t>(label) + kLevelSeed) * 0x9E3779B97F4A7C15ULL;
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ULL;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBULL;
  mixed ^= mixed >> 31;
  return std::countl_zero(mixed) / kLevelBitsPerStep;
}

template <class T>
void put(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A bulk build's graph (kernels::BuildGraph) and the storage behind it.
struct BuildStorage {
  BuildStorage(std::vector<int> drawn, const Index& index)
      : levels(std::move(drawn)),
        entry(static_cast<unsigned>(std::max_element(levels.begin(), levels.end()) - levels.begin())),
        upper_start(levels.size()),
        points(points_block(levels.size() * index.size_data_per_element_)),
        linked_down(new std::atomic<int>[levels.size()]) {
    std::size_t words = 0;
    for (std::size_t point = 0; point < levels.size(); ++point) {
      upper_start[point] = words;
      words += static_cast<std::size_t>(levels[point]) * kernels::kUpperListWords;
      linked_down[point].store(point == entry ? 0 : levels[point] + 1, std::memory_order_relaxed);
    }
    upper.assign(words, 0);
  }

  kernels::BuildGraph graph(const Index& index, std::size_t ef_construction) {
    return {points.get(),      index.size_data_per_element_, index.offsetLevel0_, index.offsetData_,
            index.data_size_,  upper.data(),                 upper_start.data(),  levels.data(),
            linked_down.get(), levels.size(),                ef_construction,     entry};
  }

  // Writes hnswlib's saved form of the graph built to `file`, its lists'
  // versions cleared (hnswlib keeps its own marks there); hnswlib's load then
  // makes every table it keeps beside the points (labels, levels, locks).
  void save(const Index& index, std::size_t ef_construction, MemoryFile& file) {
    const std::size_t count = levels.size();
    const std::size_t stride = index.size_data_per_element_;
    runtime::parallel_ranges(count, kPointsPerRange, [&](std::size_t begin, std::size_t end) {
      for (std::size_t point = begin; point < end; ++point) {
        auto* const bottom = reinterpret_cast<std::uint32_t*>(points.get() + point * stride + index.offsetLevel0_);
        *bottom &= kernels::kListCountBits;
        for (int level = 0; level < levels[point]; ++level) {
          upper[upper_start[point] + static_cast<std::size_t>(level) * kernels::kUpperListWords] &=
              kernels::kListCountBits;
        }
      }
    });
    std::string head;
    put(head, index.offsetLevel0_);
    put(head, count);  // the capacity
    put(head, count);
    put(head, stride);
    put(head, index.label_offset_);
    put(head, index.offsetData_);
    put(head, levels[entry]);
    put(head, static_cast<hnswlib::tableint>(entry));
    put(head, index.maxM_);
    put(head, index.maxM0_);
    put(head, index.M_);
    put(head, index.mult_);
    put(head, ef_construction);
    std::string tail;
    tail.reserve(count * sizeof(unsigned) + upper.size() * sizeof(std::uint32_t));
    for (std::size_t point = 0; point < count; ++point) {
      const std::size_t words = static_cast<std::size_t>(levels[point]) * kernels::kUpperListWords;
      put(tail, static_cast<unsigned>(words * sizeof(std::uint32_t)));
      tail.append(reinterpret_cast<const char*>(upper.data() + upper_start[point]), words * sizeof(std::uint32_t));
    }
    file.append(head);
    // Each piece of the points given back once copied: the graph is then
    // held twice at most (here, and in the index that reads it), not thrice.
    const std::size_t size = count * stride;
    for (std::size_t done = 0; done < size; done += kHugePage * kHugePagesPerCopy) {
      const std::size_t piece = std::min(size - done, kHugePage * kHugePagesPerCopy);
      file.append({points.get() + done, piece});
      if (piece % kHugePage == 0) (void)madvise(points.get() + done, piece, MADV_DONTNEED);
    }
    file.append(tail);
  }

  std::vector<int> levels;  // each point's top level
  unsigned entry;           // the first point of the highest level
  std::vector<std::size_t> upper_start;
  std::vector<std::uint32_t> upper;
  std::unique_ptr<char, FreeBlock> points;
  std::unique_ptr<std::atomic<int>[]> linked_down;
};

}  // namespace

HnswVectorStore::Graph::Graph(std::size_t width, std::size_t capacity, std::size_t ef_construction,
                              std::size_t ef_search)
    : width_(width),
      ef_construction_(ef_construction),
      space_(std::make_unique<Space>(width)),
      index_(std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), std::max<std::size_t>(capacity, 1),
                                                               kernels::kLinksPerNode, ef_construction)) {
  index_->setEf(ef_search);
  advise_huge_pages(index_->data_level0_memory_, index_->max_elements_ * index_->size_data_per_element_);
}

HnswVectorStore::Graph::~Graph() = default;

// hnswlib's tables sized by its room, as resizeIndex makes them; a block
// freed with free(), as hnswlib frees its own.
class HnswVectorStore::Graph::Room {
 public:
  std::size_t capacity = 0;
  std::unique_ptr<char, FreeBlock> points;
  std::unique_ptr<char*, FreeBlock> upper_links;
  std::vector<int> levels;
  std::vector<std::mutex> locks;
  std::unique_ptr<hnswlib::VisitedListPool> visited;
};

std::size_t HnswVectorStore::Graph::capacity() const noexcept { return index_->max_elements_; }

std::shared_ptr<HnswVectorStore::Graph::Room> HnswVectorStore::Graph::make_room(std::size_t count) const {
  const Index& index = *index_;
  auto room = std::make_shared<Room>();
  room->capacity = std::max(count, 2 * index.max_elements_);
  const std::size_t used = index.cur_element_count;
  const std::size_t size = room->capacity * index.size_data_per_element_;
  room->points.reset(static_cast<char*>(std::malloc(std::max<std::size_t>(size, 1))));
  room->upper_links.reset(static_cast<char**>(std::malloc(room->capacity * sizeof(char*))));
  if (room->points == nullptr || room->upper_links == nullptr) throw std::bad_alloc();
  advise_huge_pages(room->points.get(), size);
  std::memcpy(room->points.get(), index.data_level0_memory_, used * index.size_data_per_element_);
  std::memcpy(room->upper_links.get(), index.linkLists_, used * sizeof(char*));
  room->levels.assign(index.element_levels_.begin(), index.element_levels_.begin() + static_cast<std::ptrdiff_t>(used));
  room->levels.resize(room->capacity);
  std::vector<std::mutex>(room->capacity).swap(room->locks);
  room->visited = std::make_unique<hnswlib::VisitedListPool>(1, room->capacity);
  return room;
}

void HnswVectorStore::Graph::take_room(Room& room) noexcept {
  // Swapped, not freed: the old blocks are let go with the Room, after the
  // caller has let searches go on.
  char* const points = room.points.release();
  room.points.reset(index_->data_level0_memory_);
  index_->data_level0_memory_ = points;
  char** const upper_links = room.upper_links.release();
  room.upper_links.reset(index_->linkLists_);
  index_->linkLists_ = upper_links;
  index_->element_levels_.swap(room.levels);
  index_->link_list_locks_.swap(room.locks);
  index_->visited_list_pool_.swap(room.visited);
  std::swap(index_->max_elements_, room.capacity);
}

void HnswVectorStore::Graph::insert(std::span<const float> vector, std::size_t label) {
  // The thread's own: an add inserts its batch one point after another.
  std::vector<float>& point = insert_storage();
  point_of(vector, point);
  // hnswlib takes a level above 0 as given and draws one otherwise: with its
  // multiplier 0 for the call, the draw is 0. Put back for its saved form.
  struct Restored {
    double& multiplier;
    const double value = multiplier;
    ~Restored() { multiplier = value; }
  } restored{index_->mult_};
  index_->mult_ = 0.0;
  index_->addPoint(point.data(), label, level_of(label));
}

void HnswVectorStore::Graph::build(std::size_t count,
                                   const std::function<std::span<const float>(std::size_t)>& vector_of) {
  const Index& index = *index_;
  if (index.maxM_ != kernels::kLinksPerNode || index.maxM0_ != 2 * kernels::kLinksPerNode ||
      index.offsetLevel0_ != 0 || index.size_data_per_element_ % sizeof(std::uint32_t) != 0) {
    throw core::Error::other("hnsw graph: hnswlib's point layout is not the one the build writes");
  }
  std::vector<int> levels(count);
  for (std::size_t label = 0; label < count; ++label) levels[label] = level_of(label);
  BuildStorage storage(std::move(levels), index);
  runtime::parallel_ranges(count, kPointsPerRange, [&](std::size_t begin, std::size_t end) {
    for (std::size_t label = begin; label < end; ++label) {
      char* const element = storage.points.get() + label * index.size_data_per_element_;
      std::memset(element + index.offsetLevel0_, 0, index.offsetData_ - index.offsetLevel0_);
      point_of(vector_of(label), element + index.offsetData_);
      std::memcpy(element + index.label_offset_, &label, sizeof label);
    }
  });
  const kernels::BuildGraph graph = storage.graph(index, ef_construction_);
  const kernels::InsertFunction insert = kernels::fastest_insert();
  // The entry is in the graph as it is: the first point has no links.
  runtime::parallel_pieces(count - 1, kInsertsPerPiece, kInsertsPerShare,
                           [&](runtime::PieceClaims::Runner next_piece) {
                             kernels::BuildScratch scratch;
                             for (std::size_t begin = 0, end = 0; next_piece(begin, end);) {
                               for (std::size_t other = begin; other < end; ++other) {
                                 insert(graph, scratch, static_cast<unsigned>(other < graph.entry ? other : other + 1));
                               }
                             }
                           });
  MemoryFile file;
  storage.save(index, ef_construction_, file);
  load_path(file.path(), count, index.ef_);
}

void HnswVectorStore::Graph::publish_entry() noexcept {
  if (index_->cur_element_count == 0) return;
  const auto point = static_cast<std::uint64_t>(index_->enterpoint_node_);
  const auto top_level = static_cast<std::uint32_t>(index_->maxlevel_);
  published_entry_.store(point << 32 | top_level, std::memory_order_release);
}

void HnswVectorStore::Graph::mark_deleted(std::size_t label) { index_->markDelete(label); }

std::vector<std::unique_lock<std::mutex>> HnswVectorStore::Graph::TEST_lock_everything() const {
  std::vector<std::unique_lock<std::mutex>> held;
  held.emplace_back(index_->global);
  for (std::size_t point = 0; point < index_->cur_element_count; ++point) held.emplace_back(index_->link_list_locks_[point]);
  return held;
}

HnswVectorStore::Graph::Label HnswVectorStore::Graph::label_state(std::size_t label) const {
  const auto found = index_->label_lookup_.find(label);
  if (found == index_->label_lookup_.end()) return Label::kAbsent;
  return index_->isMarkedDeleted(found->second) ? Label::kDeleted : Label::kLive;
}

void HnswVectorStore::Graph::load_path(const std::string& path, std::size_t count, std::size_t ef_search) {
  // Room for the points it holds: the saved capacity is not trusted.
  index_->loadIndex(path, space_.get(), std::max<std::size_t>(count, 1));
  index_->setEf(ef_search);
  publish_entry();
}

void HnswVectorStore::Graph::search(std::span<const float> query, std::size_t k,
                                    const std::function<bool(std::size_t)>* admits, bool inserts_may_run,
                                    std::vector<std::pair<float, std::size_t>>& found,
                                    std::vector<const float*>& rows) const {
  found.clear();
  rows.clear();
  if (index_->cur_element_count == 0) return;
  std::optional<kernels::GraphEntry> beside_inserts;
  if (inserts_may_run) {
    const std::uint64_t entry = published_entry_.load(std::memory_order_acquire);
    if (entry == kNoEntry) return;
    beside_inserts.emplace(kernels::GraphEntry{static_cast<unsigned>(entry >> 32), static_cast<int>(entry & 0xFFFFFFFFu)});
  }
  WalkStorage& scratch = walk_storage();
  point_of(query.first(std::min(query.size(), width_)), scratch.point);
  std::optional<LabelFilter> allowed;
  if (admits != nullptr) allowed.emplace(*admits);
  walk_(*index_, scratch.point.data(), std::max(index_->ef_, k), k, allowed ? &*allowed : nullptr,
        beside_inserts ? &*beside_inserts : nullptr, scratch.nearest);
  found.resize(scratch.nearest.size());
  rows.resize(scratch.nearest.size());
  for (std::size_t rank = 0; rank < scratch.nearest.size(); ++rank) {
    const hnswlib::tableint point = scratch.nearest[rank].point;
    found[rank] = {scratch.nearest[rank].distance, static_cast<std::size_t>(index_->getExternalLabel(point))};
    rows[rank] = reinterpret_cast<const float*>(index_->getDataByInternalId(point)) + kHeaderFloats;
  }
  if (scratch.nearest.capacity() > kernels::kMostKeptHits) scratch.nearest = {};
}

void HnswVectorStore::Graph::point_of(std::span<const float> vector, std::vector<float>& point) const {
  point.resize(width_ + kHeaderFloats);
  point_of(vector, reinterpret_cast<char*>(point.data()));
}

void HnswVectorStore::Graph::point_of(std::span<const float> vector, char* point) const noexcept {
  const auto length = static_cast<std::uint32_t>(vector.size());
  std::memcpy(point, &length, sizeof length);
  Lanes squares = {};
  std::size_t component = 0;
  for (; component + kLanes <= vector.size(); component += kLanes) {
    Lanes part;
    std::memcpy(&part, vector.data() + component, sizeof part);
    squares += part * part;
  }
  float squared_norm = 0.0f;
  for (std::size_t lane = 0; lane < kLanes; ++lane) squared_norm += squares[lane];
  for (; component < vector.size(); ++component) squared_norm += vector[component] * vector[component];
  // Kept as the norm: the walk then takes no square roots.
  const float norm = std::sqrt(squared_norm);
  std::memcpy(point + sizeof(float), &norm, sizeof norm);
  char* const components = point + kHeaderFloats * sizeof(float);
  // An empty vector's data may be null, which memcpy must not be given.
  if (!vector.empty()) std::memcpy(components, vector.data(), vector.size_bytes());
  std::memset(components + vector.size_bytes(), 0, (width_ - vector.size()) * sizeof(float));
}

}  // namespace tarnwick::stores::hnsw
