#include "tarnwick/stores/hnsw/hnsw_store.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <utility>

#include <hnswlib/hnswlib.h>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/data_parallel.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::stores::hnsw {
namespace {

constexpr const char* kTraceTarget = "tarnwick_stores_hnsw";
constexpr std::size_t kLinksPerNode = 16;   // hnswlib's M default
constexpr std::size_t kInsertsPerRange = 64;
// A graph whose deleted points reach a fifth of it is rebuilt: the walk
// still steps through them, and they hold memory.
constexpr std::size_t kDeadShareDenominator = 5;
constexpr float kSmallestNormProduct = 1e-12f;
// A filtered walk keeps walking until it holds ef admitted points, so under
// a filter that admits few it wanders through most of the graph; scoring the
// admitted documents exactly is then cheaper, and exact. Few means no more
// than an unfiltered walk visits (about kWalkVisitsPerEf points per unit of
// ef), estimated from kFilterSample evenly spaced documents.
constexpr std::size_t kFilterSample = 512;
constexpr std::size_t kWalkVisitsPerEf = 16;

float distance_over(const float* a, const float* b, std::size_t common) noexcept {
  const core::CosineTerms terms = core::cosine_terms({a, common}, {b, common});
  return 1.0f - terms.dot / std::max(std::sqrt(terms.squares_a) * std::sqrt(terms.squares_b), kSmallestNormProduct);
}

// A graph point: the vector's length, its norm (the walk's), then its
// components, zeros to the graph's width, so that vectors of several
// lengths share one graph and the distance still covers only the common
// prefix.
constexpr std::size_t kHeaderFloats = 2;

std::uint32_t point_length(const void* point) noexcept {
  std::uint32_t length = 0;
  std::memcpy(&length, point, sizeof length);
  return length;
}

float point_norm(const void* point) noexcept { return static_cast<const float*>(point)[1]; }

constexpr std::size_t kLanes = 8;
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
// The sum of the lanes, added pairwise: three dependent additions, not seven.
__attribute__((always_inline)) inline float lane_sum(const Lanes& lanes) noexcept {
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// Adds the lane-wise products of the lanes at `a` and `b` to `sum`. Vectors
// pass by reference: by value they would take a calling convention of their
// own in the baseline build.
__attribute__((always_inline)) inline void add_products(const float* a, const float* b, Lanes& sum) noexcept {
  Lanes a_part;
  Lanes b_part;
  std::memcpy(&a_part, a, sizeof a_part);
  std::memcpy(&b_part, b, sizeof b_part);
  sum += a_part * b_part;
}

// Two partial sums side by side, for processors with 512-bit registers.
typedef float PairedLanes __attribute__((vector_size(2 * kLanes * sizeof(float))));

__attribute__((always_inline)) inline void add_paired_products(const float* a, const float* b,
                                                               PairedLanes& sum) noexcept {
  PairedLanes a_part;
  PairedLanes b_part;
  std::memcpy(&a_part, a, sizeof a_part);
  std::memcpy(&b_part, b, sizeof b_part);
  sum += a_part * b_part;
}

// The dot product of whole vectors in four independent partial sums, held
// in registers: each addition waits only for the one four vectors back.
// `kPaired` holds two sums to a register; every sum gets the same products
// in the same order either way, so both give the same bits.
template <bool kPaired>
__attribute__((always_inline)) inline float walk_dot(const float* a, const float* b, std::size_t common) noexcept {
  Lanes first = {};
  Lanes second = {};
  Lanes third = {};
  Lanes fourth = {};
  std::size_t component = 0;
  if constexpr (kPaired) {
    PairedLanes first_second = {};
    PairedLanes third_fourth = {};
    for (; component + 4 * kLanes <= common; component += 4 * kLanes) {
      add_paired_products(a + component, b + component, first_second);
      add_paired_products(a + component + 2 * kLanes, b + component + 2 * kLanes, third_fourth);
    }
    std::memcpy(&first, &first_second, sizeof first);
    std::memcpy(&second, reinterpret_cast<const char*>(&first_second) + sizeof first, sizeof second);
    std::memcpy(&third, &third_fourth, sizeof third);
    std::memcpy(&fourth, reinterpret_cast<const char*>(&third_fourth) + sizeof third, sizeof fourth);
  } else {
    for (; component + 4 * kLanes <= common; component += 4 * kLanes) {
      add_products(a + component, b + component, first);
      add_products(a + component + kLanes, b + component + kLanes, second);
      add_products(a + component + 2 * kLanes, b + component + 2 * kLanes, third);
      add_products(a + component + 3 * kLanes, b + component + 3 * kLanes, fourth);
    }
  }
  for (; component + kLanes <= common; component += kLanes) add_products(a + component, b + component, first);
  const Lanes all = (first + second) + (third + fourth);
  float sum = lane_sum(all);
  for (; component < common; ++component) sum += a[component] * b[component];
  return sum;
}

// The distance the graph walks by: the same formula with each sum split
// over partial sums, so that the loop runs in vector registers. It may
// differ from the in-order sums in the last bits, which can only swap
// near-equal neighbours in the walk; the scores a search returns are
// recomputed in order (hnsw_point_distance). When both vectors are whole
// within the common prefix, their norms come from the points' headers and
// only the dot product is summed.
template <bool kPaired>
__attribute__((always_inline)) inline float walk_distance(const float* a, const float* b, std::size_t common,
                                                          const float* a_norm, const float* b_norm) noexcept {
  if (a_norm != nullptr && b_norm != nullptr) {
    return 1.0f - walk_dot<kPaired>(a, b, common) / std::max(*a_norm * *b_norm, kSmallestNormProduct);
  }
  Lanes dot = {};
  Lanes a_squares = {};
  Lanes b_squares = {};
  std::size_t component = 0;
  for (; component + kLanes <= common; component += kLanes) {
    Lanes a_part;
    Lanes b_part;
    std::memcpy(&a_part, a + component, sizeof a_part);
    std::memcpy(&b_part, b + component, sizeof b_part);
    dot += a_part * b_part;
    a_squares += a_part * a_part;
    b_squares += b_part * b_part;
  }
  float dot_sum = lane_sum(dot);
  float a_sum = lane_sum(a_squares);
  float b_sum = lane_sum(b_squares);
  for (; component < common; ++component) {
    dot_sum += a[component] * b[component];
    a_sum += a[component] * a[component];
    b_sum += b[component] * b[component];
  }
  return 1.0f - dot_sum / std::max(std::sqrt(a_sum) * std::sqrt(b_sum), kSmallestNormProduct);
}

template <bool kPaired>
__attribute__((always_inline)) inline float point_distance_body(const void* a, const void* b) noexcept {
  const std::uint32_t a_length = point_length(a);
  const std::uint32_t b_length = point_length(b);
  const std::size_t common = std::min(a_length, b_length);
  const float a_norm = point_norm(a);
  const float b_norm = point_norm(b);
  const bool are_whole = a_length == b_length;
  return walk_distance<kPaired>(static_cast<const float*>(a) + kHeaderFloats,
                                static_cast<const float*>(b) + kHeaderFloats, common, are_whole ? &a_norm : nullptr,
                                are_whole ? &b_norm : nullptr);
}

// The walk spends its time in the distance, so it is built three times, for
// the baseline instruction set, AVX2 and AVX-512 (the same bits from each),
// and each graph takes the one the processor runs (chosen by a plain test, not an ifunc: a resolver runs
// before the sanitizers' runtimes are up).
float point_distance(const void* a, const void* b, const void*) noexcept { return point_distance_body<false>(a, b); }

__attribute__((target("avx2"))) float point_distance_avx2(const void* a, const void* b, const void*) noexcept {
  return point_distance_body<false>(a, b);
}

__attribute__((target("avx512f"))) float point_distance_avx512(const void* a, const void* b, const void*) noexcept {
  return point_distance_body<true>(a, b);
}

hnswlib::DISTFUNC<float> fastest_point_distance() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &point_distance_avx512;
  return __builtin_cpu_supports("avx2") ? &point_distance_avx2 : &point_distance;
}

using Index = hnswlib::HierarchicalNSW<float>;
constexpr std::size_t kMostBottomLinks = 2 * kLinksPerNode;
constexpr std::size_t kCacheLine = 64;

struct WalkHit {
  float distance;
  hnswlib::tableint point;
};

// A binary heap of walk hits over storage that outlives it (a thread's
// scratch), so a search allocates nothing once its thread has searched
// before. `Below(a, b)` holds when a belongs below b: NearerFirst keeps the
// nearest on top, FartherFirst the farthest. Written out rather than
// std::push_heap and std::pop_heap so that both always inline into the walk.
struct NearerFirst {
  bool operator()(const WalkHit& left, const WalkHit& right) const noexcept { return left.distance > right.distance; }
};
struct FartherFirst {
  bool operator()(const WalkHit& left, const WalkHit& right) const noexcept { return left.distance < right.distance; }
};

template <class Below>
class WalkHeap {
 public:
  explicit WalkHeap(std::vector<WalkHit>& storage) noexcept : hits_(storage) {}

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  const WalkHit& top() const noexcept { return hits_[0]; }

  __attribute__((always_inline)) void push(WalkHit hit) {
    if (size_ == hits_.size()) hits_.resize(2 * size_ + 64);
    std::size_t at = size_++;
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (!Below{}(hits_[parent], hit)) break;
      hits_[at] = hits_[parent];
      at = parent;
    }
    hits_[at] = hit;
  }

  // REQUIRES: not empty.
  __attribute__((always_inline)) void pop() noexcept {
    const WalkHit last = hits_[--size_];
    std::size_t at = 0;
    for (std::size_t child = 1; child < size_; child = 2 * at + 1) {
      if (child + 1 < size_ && Below{}(hits_[child], hits_[child + 1])) ++child;
      if (!Below{}(last, hits_[child])) break;
      hits_[at] = hits_[child];
      at = child;
    }
    hits_[at] = last;
  }

 private:
  std::vector<WalkHit>& hits_;
  std::size_t size_ = 0;
};

// The search of hnswlib's graph, walked here rather than by its searchKnn:
// the same greedy descent through the upper layers and the same ef-bounded
// best-first walk of the bottom one (deleted and refused points are walked
// through but never kept), with the distance inlined instead of called
// through a pointer per point and heaps that stay in registers and cache.
// Sets `nearest` to the nearest min(k, ef) kept hits, nearest first.
// REQUIRES: a graph with points; no insert runs meanwhile.
template <bool kPaired>
__attribute__((always_inline)) inline void walk_body(const Index& index, const float* query, std::size_t ef,
                                                     std::size_t k, hnswlib::BaseFilterFunctor* allowed,
                                                     std::vector<WalkHit>& nearest) {
  const auto distance_to = [&](hnswlib::tableint point) __attribute__((always_inline)) {
    return point_distance_body<kPaired>(query, index.getDataByInternalId(point));
  };
  hnswlib::tableint entry = index.enterpoint_node_;
  float entry_distance = distance_to(entry);
  for (int level = index.maxlevel_; level > 0; --level) {
    for (bool moved = true; moved;) {
      moved = false;
      const hnswlib::linklistsizeint* links = index.get_linklist(entry, level);
      const std::size_t count = index.getListCount(const_cast<hnswlib::linklistsizeint*>(links));
      for (std::size_t link = 1; link <= count; ++link) {
        const float distance = distance_to(links[link]);
        if (distance < entry_distance) {
          entry_distance = distance;
          entry = links[link];
          moved = true;
        }
      }
    }
  }

  // Without deletes or a filter every point walked may be kept.
  const bool keeps_all = index.num_deleted_ == 0 && allowed == nullptr;
  const auto is_kept = [&](hnswlib::tableint point) __attribute__((always_inline)) {
    return keeps_all ||
           (!index.isMarkedDeleted(point) && (allowed == nullptr || (*allowed)(index.getExternalLabel(point))));
  };
  hnswlib::VisitedList* visited = index.visited_list_pool_->getFreeVisitedList();
  hnswlib::vl_type* marks = visited->mass;
  const hnswlib::vl_type mark = visited->curV;
  struct Scratch {
    std::vector<WalkHit> candidates;
    std::vector<WalkHit> results;
  };
  thread_local Scratch scratch;  // one lookup of the thread's storage per search
  WalkHeap<NearerFirst> candidates(scratch.candidates);
  WalkHeap<FartherFirst> results(scratch.results);
  float bound = std::numeric_limits<float>::max();
  if (is_kept(entry)) {
    results.push({entry_distance, entry});
    bound = entry_distance;
    candidates.push({entry_distance, entry});
  } else {
    candidates.push({bound, entry});
  }
  marks[entry] = mark;
  const char* const points = index.data_level0_memory_;
  const std::size_t stride = index.size_data_per_element_;
  const std::size_t data_offset = index.offsetData_;
  const std::size_t links_offset = index.offsetLevel0_;
  const std::size_t data_size = index.data_size_;
  while (!candidates.empty()) {
    const WalkHit current = candidates.top();
    if (current.distance > bound && (keeps_all || results.size() == ef)) break;
    candidates.pop();
    const hnswlib::linklistsizeint* links = index.get_linklist0(current.point);
    // A bottom-layer point has at most 2M links (hnswlib's maxM0_).
    const std::size_t count =
        std::min<std::size_t>(index.getListCount(const_cast<hnswlib::linklistsizeint*>(links)), kMostBottomLinks);
    // First the neighbours not seen yet, the start of each one's vector
    // asked for at once, so that their loads overlap; then their distances,
    // the rest of the next vector asked for while one is summed. Asking for
    // every line of every neighbour at once would fill the processor's
    // queue of outstanding loads and stall it.
    std::array<hnswlib::tableint, kMostBottomLinks> fresh;
    std::size_t fresh_count = 0;
    for (std::size_t link = 1; link <= count; ++link) {
      const hnswlib::tableint neighbour = links[link];
      if (marks[neighbour] == mark) continue;
      marks[neighbour] = mark;
      fresh[fresh_count++] = neighbour;
      const char* data = points + neighbour * stride + data_offset;
      __builtin_prefetch(data);
      __builtin_prefetch(data + kCacheLine);
    }
    for (std::size_t fresh_idx = 0; fresh_idx < fresh_count; ++fresh_idx) {
      const hnswlib::tableint neighbour = fresh[fresh_idx];
      if (fresh_idx + 1 < fresh_count) {
        const char* next = points + fresh[fresh_idx + 1] * stride + data_offset;
        for (std::size_t line = 2 * kCacheLine; line < data_size; line += kCacheLine) __builtin_prefetch(next + line);
        __builtin_prefetch(next + data_size - 1);  // the data need not start on a line
      }
      const float distance = distance_to(neighbour);
      if (results.size() >= ef && !(bound > distance)) continue;
      candidates.push({distance, neighbour});
      // The links of the candidate to be expanded next.
      __builtin_prefetch(points + candidates.top().point * stride + links_offset);
      if (is_kept(neighbour)) {
        results.push({distance, neighbour});
        if (results.size() > ef) results.pop();
      }
      if (!results.empty()) bound = results.top().distance;
    }
  }
  index.visited_list_pool_->releaseVisitedList(visited);
  while (results.size() > k) results.pop();
  nearest.resize(results.size());
  for (std::size_t rank = nearest.size(); rank-- > 0; results.pop()) nearest[rank] = results.top();
}

using WalkFunction = void (*)(const Index&, const float*, std::size_t, std::size_t, hnswlib::BaseFilterFunctor*,
                              std::vector<WalkHit>&);

void walk(const Index& index, const float* query, std::size_t ef, std::size_t k, hnswlib::BaseFilterFunctor* allowed,
          std::vector<WalkHit>& nearest) {
  walk_body<false>(index, query, ef, k, allowed, nearest);
}

__attribute__((target("avx2"))) void walk_avx2(const Index& index, const float* query, std::size_t ef, std::size_t k,
                                               hnswlib::BaseFilterFunctor* allowed, std::vector<WalkHit>& nearest) {
  walk_body<false>(index, query, ef, k, allowed, nearest);
}

__attribute__((target("avx512f"))) void walk_avx512(const Index& index, const float* query, std::size_t ef,
                                                    std::size_t k, hnswlib::BaseFilterFunctor* allowed,
                                                    std::vector<WalkHit>& nearest) {
  walk_body<true>(index, query, ef, k, allowed, nearest);
}

WalkFunction fastest_walk() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &walk_avx512;
  return __builtin_cpu_supports("avx2") ? &walk_avx2 : &walk;
}

}  // namespace

float hnsw_point_distance(std::span<const float> a, std::span<const float> b) noexcept {
  return distance_over(a.data(), b.data(), std::min(a.size(), b.size()));
}

namespace {

constexpr std::size_t kSideBySide = 8;

// Eight rows of eight components in, eight columns out: columns[j][lane]
// is rows[lane][j]. Three rounds of two-vector shuffles.
__attribute__((always_inline)) inline void transpose(std::array<Lanes, kLanes>& rows) noexcept {
  typedef std::int32_t Picks __attribute__((vector_size(kLanes * sizeof(std::int32_t))));
  constexpr Picks kLow = {0, 8, 1, 9, 4, 12, 5, 13};
  constexpr Picks kHigh = {2, 10, 3, 11, 6, 14, 7, 15};
  constexpr Picks kLowPairs = {0, 1, 8, 9, 4, 5, 12, 13};
  constexpr Picks kHighPairs = {2, 3, 10, 11, 6, 7, 14, 15};
  constexpr Picks kLowHalves = {0, 1, 2, 3, 8, 9, 10, 11};
  constexpr Picks kHighHalves = {4, 5, 6, 7, 12, 13, 14, 15};
  std::array<Lanes, kLanes> interleaved;
#pragma GCC unroll 4
  for (std::size_t pair = 0; pair < kLanes; pair += 2) {
    interleaved[pair] = __builtin_shuffle(rows[pair], rows[pair + 1], kLow);
    interleaved[pair + 1] = __builtin_shuffle(rows[pair], rows[pair + 1], kHigh);
  }
  // quads[q] holds components q and q + 4 of four rows: rows 0-3 for q < 4.
  std::array<Lanes, kLanes> quads;
#pragma GCC unroll 2
  for (std::size_t half = 0; half < 2; ++half) {
    const std::size_t in = 4 * half;
    quads[in + 0] = __builtin_shuffle(interleaved[in], interleaved[in + 2], kLowPairs);
    quads[in + 1] = __builtin_shuffle(interleaved[in], interleaved[in + 2], kHighPairs);
    quads[in + 2] = __builtin_shuffle(interleaved[in + 1], interleaved[in + 3], kLowPairs);
    quads[in + 3] = __builtin_shuffle(interleaved[in + 1], interleaved[in + 3], kHighPairs);
  }
#pragma GCC unroll 4
  for (std::size_t component = 0; component < 4; ++component) {
    rows[component] = __builtin_shuffle(quads[component], quads[component + 4], kLowHalves);
    rows[component + 4] = __builtin_shuffle(quads[component], quads[component + 4], kHighHalves);
  }
}

// The distances of up to kSideBySide vectors to `query` over their first
// `common` components, each exactly as distance_over gives it: every vector
// has a lane of its own, and each lane adds its products in index order, so
// the bits are the scalar formula's. The lanes' chains of additions overlap
// instead of running one after another.
// REQUIRES: 1 <= rows.size() == out.size() <= kSideBySide; every row and the
// query hold at least `common` components.
__attribute__((always_inline)) inline void side_by_side_body(const float* query, std::span<const float* const> rows,
                                                             std::size_t common, std::span<float> out) noexcept {
  static_assert(kSideBySide == kLanes);
  std::array<const float*, kSideBySide> lanes;
  lanes.fill(rows.front());  // unused lanes repeat the first row; their sums are dropped
  std::copy(rows.begin(), rows.end(), lanes.begin());
  Lanes dots = {};
  Lanes squares = {};
  float query_squares = 0.0f;
  const auto add_component = [&](const Lanes& column, float query_value) __attribute__((always_inline)) {
    query_squares += query_value * query_value;
    dots += column * query_value;
    squares += column * column;
  };
  std::size_t component = 0;
  for (; component + kLanes <= common; component += kLanes) {
    std::array<Lanes, kLanes> block;
#pragma GCC unroll 8
    for (std::size_t lane = 0; lane < kLanes; ++lane) std::memcpy(&block[lane], lanes[lane] + component, sizeof(Lanes));
    transpose(block);
#pragma GCC unroll 8
    for (std::size_t offset = 0; offset < kLanes; ++offset) add_component(block[offset], query[component + offset]);
  }
  for (; component < common; ++component) {
    Lanes column;
    for (std::size_t lane = 0; lane < kLanes; ++lane) column[lane] = lanes[lane][component];
    add_component(column, query[component]);
  }
  for (std::size_t lane = 0; lane < out.size(); ++lane) {
    out[lane] = 1.0f - dots[lane] / std::max(std::sqrt(query_squares) * std::sqrt(squares[lane]), kSmallestNormProduct);
  }
}

using SideBySideFunction = void (*)(const float*, std::span<const float* const>, std::size_t, std::span<float>);

void side_by_side_distances(const float* query, std::span<const float* const> rows, std::size_t common,
                            std::span<float> out) noexcept {
  side_by_side_body(query, rows, common, out);
}

__attribute__((target("avx2"))) void side_by_side_distances_avx2(const float* query,
                                                                 std::span<const float* const> rows,
                                                                 std::size_t common, std::span<float> out) noexcept {
  side_by_side_body(query, rows, common, out);
}

SideBySideFunction fastest_side_by_side() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &side_by_side_distances_avx2 : &side_by_side_distances;
}

}  // namespace

class HnswVectorStore::Graph final : public hnswlib::SpaceInterface<float> {
 public:
  Graph(std::size_t width, std::size_t capacity, std::size_t ef_construction, std::size_t ef_search)
      : width_(width),
        index_(std::make_unique<hnswlib::HierarchicalNSW<float>>(this, std::max<std::size_t>(capacity, 1),
                                                                 kLinksPerNode, ef_construction)) {
    index_->setEf(ef_search);
  }

  std::size_t width() const noexcept { return width_; }

  // REQUIRES: no search or insert runs meanwhile.
  void reserve(std::size_t count) {
    if (count > index_->getMaxElements()) index_->resizeIndex(std::max(count, 2 * index_->getMaxElements()));
  }
  // May run beside other inserts. REQUIRES: room reserved; `vector` no wider than the graph.
  void insert(std::span<const float> vector, std::size_t label) {
    const std::vector<float> point = point_of(vector);
    index_->addPoint(point.data(), label);
  }
  void mark_deleted(std::size_t label) { index_->markDelete(label); }

  // Up to k (distance, label) pairs, nearest first, that `allowed` admits,
  // with the graph's copy of each one's components in `rows`: the walk has
  // just read them, so they are still in cache.
  std::vector<std::pair<float, std::size_t>> search(std::span<const float> query, std::size_t k,
                                                    hnswlib::BaseFilterFunctor* allowed,
                                                    std::vector<const float*>& rows) const {
    rows.clear();
    if (index_->cur_element_count == 0) return {};
    const std::vector<float> point = point_of(query.first(std::min(query.size(), width_)));
    std::vector<WalkHit> nearest;
    walk_(*index_, point.data(), std::max(index_->ef_, k), k, allowed, nearest);
    std::vector<std::pair<float, std::size_t>> found(nearest.size());
    rows.resize(nearest.size());
    for (std::size_t rank = 0; rank < nearest.size(); ++rank) {
      const hnswlib::tableint point = nearest[rank].point;
      found[rank] = {nearest[rank].distance, static_cast<std::size_t>(index_->getExternalLabel(point))};
      rows[rank] = reinterpret_cast<const float*>(index_->getDataByInternalId(point)) + kHeaderFloats;
    }
    return found;
  }

  std::size_t get_data_size() override { return (width_ + kHeaderFloats) * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return fastest_point_distance(); }
  void* get_dist_func_param() override { return &width_; }

 private:
  std::vector<float> point_of(std::span<const float> vector) const {
    std::vector<float> point(width_ + kHeaderFloats, 0.0f);
    const auto length = static_cast<std::uint32_t>(vector.size());
    std::memcpy(point.data(), &length, sizeof length);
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
    point[1] = std::sqrt(squared_norm);
    std::copy(vector.begin(), vector.end(), point.begin() + kHeaderFloats);
    return point;
  }

  std::size_t width_;
  WalkFunction walk_ = fastest_walk();
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;  // after width_: it reads this space
};

namespace {

// Admits the live slots whose metadata the filter admits.
class SlotFilter final : public hnswlib::BaseFilterFunctor {
 public:
  SlotFilter(const std::function<bool(std::size_t)>& admits) : admits_(admits) {}
  bool operator()(hnswlib::labeltype label) override { return admits_(static_cast<std::size_t>(label)); }

 private:
  const std::function<bool(std::size_t)>& admits_;
};

bool nearer(const std::pair<float, std::size_t>& left, const std::pair<float, std::size_t>& right) {
  const bool left_is_nan = std::isnan(left.first);
  const bool right_is_nan = std::isnan(right.first);
  if (left_is_nan != right_is_nan) return right_is_nan;
  if (!left_is_nan && left.first != right.first) return left.first < right.first;
  return left.second < right.second;
}

}  // namespace

HnswVectorStore::HnswVectorStore(std::size_t ef_search, std::size_t ef_construction)
    : ef_search_(std::max<std::size_t>(ef_search, 1)), ef_construction_(std::max<std::size_t>(ef_construction, 16)) {}

HnswVectorStore::~HnswVectorStore() = default;

std::vector<std::string> HnswVectorStore::do_add(std::vector<core::Document> docs,
                                                 std::vector<core::Embedding> embeddings) {
  retrieval::require_one_vector_per_document(docs.size(), embeddings.size());
  std::unique_lock lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  for (std::size_t doc_idx = 0; doc_idx < docs.size(); ++doc_idx) {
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
  return ids;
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
      }
    }
    slots_of_id_.erase(found);
  }
}

std::size_t HnswVectorStore::do_len() noexcept {
  std::shared_lock lock(mutex_);
  return live_count_;
}

bool HnswVectorStore::is_current() const noexcept {
  if (live_count_ == 0) return slots_.empty() && graph_ == nullptr;
  return graph_ != nullptr && indexed_count_ == slots_.size() && dead_in_graph_ * kDeadShareDenominator < indexed_count_;
}

void HnswVectorStore::rebuild_graph() {
  // Compact first: the graph's labels are the slots' positions.
  std::vector<Slot> live;
  live.reserve(live_count_);
  for (Slot& slot : slots_) {
    if (slot.is_live) live.push_back(std::move(slot));
  }
  slots_ = std::move(live);
  slots_of_id_.clear();
  std::size_t width = 0;
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    slots_of_id_[*slots_[slot].document.id].push_back(slot);
    width = std::max(width, slots_[slot].vector.size());
  }
  graph_ = std::make_unique<Graph>(width, slots_.size(), ef_construction_, ef_search_);
  runtime::parallel_ranges(slots_.size(), kInsertsPerRange, [&](std::size_t begin, std::size_t end) {
    for (std::size_t slot = begin; slot < end; ++slot) graph_->insert(slots_[slot].vector, slot);
  });
  indexed_count_ = slots_.size();
  dead_in_graph_ = 0;
  TARNWICK_DEBUG(kTraceTarget, "hnsw index rebuilt", {"n", slots_.size()});
}

void HnswVectorStore::bring_graph_up_to_date() {
  if (is_current()) return;
  if (live_count_ == 0) {
    graph_.reset();
    slots_.clear();
    indexed_count_ = 0;
    dead_in_graph_ = 0;
    return;
  }
  bool needs_rebuild = graph_ == nullptr || dead_in_graph_ * kDeadShareDenominator >= indexed_count_;
  for (std::size_t slot = indexed_count_; slot < slots_.size() && !needs_rebuild; ++slot) {
    needs_rebuild = slots_[slot].is_live && slots_[slot].vector.size() > graph_->width();
  }
  if (needs_rebuild) {
    rebuild_graph();
    return;
  }
  graph_->reserve(slots_.size());
  const std::size_t first = indexed_count_;
  runtime::parallel_ranges(slots_.size() - first, kInsertsPerRange, [&](std::size_t begin, std::size_t end) {
    for (std::size_t slot = first + begin; slot < first + end; ++slot) {
      if (slots_[slot].is_live) graph_->insert(slots_[slot].vector, slot);
    }
  });
  // Slots deleted before they were inserted never reach the graph.
  indexed_count_ = slots_.size();
}

std::vector<std::pair<float, std::size_t>> HnswVectorStore::exact_nearest(std::span<const float> query,
                                                                          std::size_t k,
                                                                          const retrieval::MetadataFilter* filter) const {
  std::vector<std::pair<float, std::size_t>> scored;
  for (std::size_t slot = 0; slot < indexed_count_; ++slot) {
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
  const std::size_t step = std::max<std::size_t>(indexed_count_ / kFilterSample, 1);
  std::size_t sampled = 0;
  std::size_t admitted = 0;
  for (std::size_t slot = 0; slot < indexed_count_; slot += step) {
    ++sampled;
    admitted += slots_[slot].is_live && retrieval::filter_admits(&filter, slots_[slot].document.metadata) ? 1 : 0;
  }
  const double estimated = static_cast<double>(admitted) * static_cast<double>(indexed_count_) /
                           static_cast<double>(std::max<std::size_t>(sampled, 1));
  return estimated <= static_cast<double>(kWalkVisitsPerEf * ef);
}

void HnswVectorStore::rescore_exactly(std::span<const float> query, std::vector<std::pair<float, std::size_t>>& found,
                                      std::span<const float* const> rows) const {
  static const SideBySideFunction side_by_side = fastest_side_by_side();
  const auto common_of = [&](std::size_t slot) { return std::min(query.size(), slots_[slot].vector.size()); };
  for (std::size_t first = 0; first < found.size();) {
    // A run of up to kSideBySide hits that share the common length.
    const std::size_t common = common_of(found[first].second);
    std::array<const float*, kSideBySide> batch;
    std::size_t count = 0;
    while (first + count < found.size() && count < kSideBySide && common_of(found[first + count].second) == common) {
      batch[count] = rows[first + count];
      ++count;
    }
    std::array<float, kSideBySide> distances;
    side_by_side(query.data(), std::span(batch).first(count), common, std::span(distances).first(count));
    for (std::size_t index = 0; index < count; ++index) found[first + index].first = distances[index];
    first += count;
  }
}

std::vector<core::Document> HnswVectorStore::do_similarity_search(std::span<const float> query, std::size_t k,
                                                                  const retrieval::MetadataFilter* filter) {
  if (std::any_of(query.begin(), query.end(), [](float value) { return std::isnan(value); })) {
    throw core::Error::invalid_input("query vector holds NaN");
  }
  std::shared_lock lock(mutex_);
  if (!is_current()) {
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
  const std::function<bool(std::size_t)> admits = [&](std::size_t slot) {
    return slot < slots_.size() && slots_[slot].is_live &&
           retrieval::filter_admits(filter, slots_[slot].document.metadata);
  };
  SlotFilter allowed(admits);
  std::vector<const float*> rows;
  std::vector<std::pair<float, std::size_t>> found;
  const bool is_exact = filter != nullptr && admits_few(*filter, std::max(ef_search_, k));
  if (is_exact) {
    found = exact_nearest(query, k, filter);
    for (const auto& [distance, slot] : found) rows.push_back(slots_[slot].vector.data());
  } else {
    found = graph_->search(query, k, filter ? &allowed : nullptr, rows);
  }
  if (!is_exact && found.size() < k) {
    // The walk can miss admitted points (a selective filter, a graph cut by
    // deletes): when it found fewer than k, score what is admitted exactly.
    std::size_t admitted = 0;
    for (std::size_t slot = 0; slot < indexed_count_ && admitted <= found.size(); ++slot) {
      admitted += admits(slot) ? 1 : 0;
    }
    if (admitted > found.size()) {
      found = exact_nearest(query, k, filter);
      rows.clear();
      for (const auto& [distance, slot] : found) rows.push_back(slots_[slot].vector.data());
    }
  }
  std::vector<core::Document> result;
  result.reserve(found.size());
  rescore_exactly(query, found, rows);
  std::stable_sort(found.begin(), found.end(), nearer);
  for (const auto& [distance, slot] : found) {
    result.push_back(slots_[slot].document);
    result.back().score = 1.0f - distance;
  }
  return result;
}

}  // namespace tarnwick::stores::hnsw
