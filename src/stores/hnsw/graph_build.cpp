// The bulk build's insert (kernels::InsertFunction), written here rather
// than left to hnswlib's addPoint: the same graph, but with the distance
// inlined, the neighbours' vectors asked for before they are summed, a
// thread's own marks of the points seen, and lists read without taking a
// lock (hnswlib locks a mutex for every point it expands, a write to a
// shared line each time, and a thread that finds one held sleeps).
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "kernels.hpp"
#include "tarnwick/cpu/features.hpp"
#include "tarnwick/runtime/spin.hpp"
#include "walk_parts.hpp"

namespace tarnwick::stores::hnsw::kernels {
namespace {

constexpr int kSpinsPerYield = 128;
constexpr std::uint32_t kVersionStep = kListCountBits + 1;

// A copy of one list: its links and how many.
struct Links {
  std::size_t count = 0;
  std::array<std::uint32_t, kMostBottomLinks> points;
};

// Links chosen for a point, each with its distance from it.
struct Chosen {
  Links links;
  std::array<float, kMostBottomLinks> distances;
};

using Word = std::atomic_ref<std::uint32_t>;

__attribute__((always_inline)) inline std::size_t most_links(int level) noexcept {
  return level == 0 ? kMostBottomLinks : kLinksPerNode;
}

__attribute__((always_inline)) inline std::uint32_t* list_of(const BuildGraph& graph, unsigned point,
                                                             int level) noexcept {
  if (level == 0) return reinterpret_cast<std::uint32_t*>(graph.points + point * graph.stride + graph.links_offset);
  return graph.upper + graph.upper_start[point] + static_cast<std::size_t>(level - 1) * kUpperListWords;
}

__attribute__((always_inline)) inline const char* data_of(const BuildGraph& graph, unsigned point) noexcept {
  return graph.points + point * graph.stride + graph.data_offset;
}

// A write is a few dozen stores: a reader that finds one under way spins,
// and yields now and then in case the writer lost its processor.
__attribute__((always_inline)) inline void pause(int& spins) noexcept {
  if (++spins % kSpinsPerYield == 0) {
    sched_yield();
  } else {
    runtime::cpu_relax();
  }
}

__attribute__((always_inline)) inline bool is_being_written(std::uint32_t head) noexcept {
  return (head & kVersionStep) != 0;
}

// Copies `point`'s list on `level` into `links` as it stood between two
// writes; gives the list's head (version and count) it was read at.
__attribute__((always_inline)) inline std::uint32_t read_links(const BuildGraph& graph, unsigned point, int level,
                                                               Links& links) noexcept {
  std::uint32_t* const list = list_of(graph, point, level);
  const Word head(list[0]);
  for (int spins = 0;; pause(spins)) {
    const std::uint32_t before = head.load(std::memory_order_acquire);
    if (is_being_written(before)) continue;
    links.count = std::min<std::size_t>(before & kListCountBits, most_links(level));
    for (std::size_t link = 0; link < links.count; ++link) {
      links.points[link] = Word(list[1 + link]).load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (head.load(std::memory_order_relaxed) == before) return before;
  }
}

// Replaces `point`'s list on `level` with `links` unless another write came
// after `seen`, the head it was read at; false then.
__attribute__((always_inline)) inline bool write_links(const BuildGraph& graph, unsigned point, int level,
                                                       std::uint32_t seen, const Links& links) noexcept {
  std::uint32_t* const list = list_of(graph, point, level);
  const Word head(list[0]);
  std::uint32_t expected = seen;
  if (!head.compare_exchange_strong(expected, seen + kVersionStep, std::memory_order_relaxed)) return false;
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t link = 0; link < links.count; ++link) {
    Word(list[1 + link]).store(links.points[link], std::memory_order_relaxed);
  }
  const std::uint32_t version = (seen & ~kListCountBits) + 2 * kVersionStep;
  head.store(version | static_cast<std::uint32_t>(links.count), std::memory_order_release);
  return true;
}

// Whether `point`'s list on `level` is written (its insert may be under way).
__attribute__((always_inline)) inline bool is_linked(const BuildGraph& graph, unsigned point, int level) noexcept {
  return graph.linked_down[point].load(std::memory_order_acquire) <= level;
}

template <bool kPaired>
__attribute__((always_inline)) inline float distance_between(const BuildGraph& graph, unsigned a,
                                                             unsigned b) noexcept {
  return point_distance_body<kPaired>(data_of(graph, a), data_of(graph, b));
}

// Asks for the lines of `point`'s graph point from the third on (the walk
// asks for the first two as soon as it meets the point).
__attribute__((always_inline)) inline void ask_rest(const BuildGraph& graph, unsigned point) noexcept {
  const char* const data = data_of(graph, point);
  for (std::size_t line = 2 * kCacheLine; line < graph.data_size; line += kCacheLine) __builtin_prefetch(data + line);
  __builtin_prefetch(data + graph.data_size - 1);  // the data need not start on a line
}

__attribute__((always_inline)) inline std::uint16_t next_mark(BuildScratch& scratch, std::size_t points) {
  if (scratch.marks.size() < points) {
    scratch.marks.assign(points, 0);
    scratch.mark = 0;
  }
  if (++scratch.mark == 0) {
    std::fill(scratch.marks.begin(), scratch.marks.end(), std::uint16_t{0});
    scratch.mark = 1;
  }
  return scratch.mark;
}

// Chooses from `sorted` (nearest to the base first) into `chosen` hnswlib's
// way: all of them when fewer than `most`, else, in order, each one nearer
// the base than to every one kept before it, until `most` are kept.
template <bool kPaired>
__attribute__((always_inline)) inline void choose(const BuildGraph& graph, const WalkHit* sorted, std::size_t count,
                                                  std::size_t most, Chosen& chosen) noexcept {
  Links& kept = chosen.links;
  kept.count = 0;
  for (std::size_t index = 0; index < count && kept.count < most; ++index) {
    const WalkHit candidate = sorted[index];
    bool is_kept = true;
    for (std::size_t other = 0; other < kept.count && is_kept && count >= most; ++other) {
      is_kept = !(distance_between<kPaired>(graph, kept.points[other], candidate.point) < candidate.distance);
    }
    if (is_kept) {
      chosen.distances[kept.count] = candidate.distance;
      kept.points[kept.count++] = candidate.point;
    }
  }
}

// The ef_construction points nearest `point` on `level` that a best-first
// walk from `entry` finds, into `found`, nearest first.
template <bool kPaired>
__attribute__((always_inline)) inline void search_layer(const BuildGraph& graph, BuildScratch& scratch,
                                                        unsigned point, WalkHit entry, int level,
                                                        std::vector<WalkHit>& found) {
  const char* const query = data_of(graph, point);
  const std::size_t ef = graph.ef_construction;
  const std::uint16_t mark = next_mark(scratch, graph.count);
  std::uint16_t* const marks = scratch.marks.data();
  WalkHeap<NearerFirst> candidates(scratch.candidates);
  WalkHeap<FartherFirst> results(scratch.results);
  candidates.push(entry);
  results.push(entry);
  marks[entry.point] = mark;
  float bound = entry.distance;
  Links links;
  std::array<std::uint32_t, kMostBottomLinks> fresh;
  while (!candidates.empty()) {
    const WalkHit current = candidates.top();
    if (current.distance > bound && results.size() == ef) break;
    candidates.pop();
    read_links(graph, current.point, level, links);
    std::size_t fresh_count = 0;
    for (std::size_t link = 0; link < links.count; ++link) {
      const std::uint32_t neighbour = links.points[link];
      if (marks[neighbour] == mark) continue;
      marks[neighbour] = mark;
      fresh[fresh_count++] = neighbour;
      const char* const data = data_of(graph, neighbour);
      __builtin_prefetch(data);
      __builtin_prefetch(data + kCacheLine);
    }
    for (std::size_t ahead = 0; ahead < kRestAhead && ahead < fresh_count; ++ahead) ask_rest(graph, fresh[ahead]);
    for (std::size_t fresh_idx = 0; fresh_idx < fresh_count; ++fresh_idx) {
      const std::uint32_t neighbour = fresh[fresh_idx];
      if (fresh_idx + kRestAhead < fresh_count) ask_rest(graph, fresh[fresh_idx + kRestAhead]);
      const float distance = point_distance_body<kPaired>(query, data_of(graph, neighbour));
      if (results.size() >= ef && !(bound > distance)) continue;
      candidates.push({distance, neighbour});
      // The list of the candidate to be expanded next.
      __builtin_prefetch(list_of(graph, candidates.top().point, level));
      results.push({distance, neighbour});
      if (results.size() > ef) results.pop();
      bound = results.top().distance;
    }
  }
  found.resize(results.size());
  for (std::size_t rank = found.size(); rank-- > 0; results.pop()) found[rank] = results.top();
}

// Adds `point` (at `distance` from it) to `neighbour`'s list on `level`; a
// full list keeps the best of its links and `point` by the heuristic.
template <bool kPaired>
__attribute__((always_inline)) inline void link_back(const BuildGraph& graph, unsigned neighbour, unsigned point,
                                                     float distance, int level) {
  const std::size_t most = most_links(level);
  Links links;
  Chosen kept;
  std::array<WalkHit, kMostBottomLinks + 1> sorted;
  for (;;) {
    const std::uint32_t seen = read_links(graph, neighbour, level, links);
    if (links.count < most) {
      links.points[links.count++] = point;
      if (write_links(graph, neighbour, level, seen, links)) return;
      continue;
    }
    for (std::size_t link = 0; link < links.count; ++link) {
      const char* const data = data_of(graph, links.points[link]);
      __builtin_prefetch(data);
      __builtin_prefetch(data + kCacheLine);
    }
    for (std::size_t link = 0; link < links.count; ++link) {
      if (link + kRestAhead < links.count) ask_rest(graph, links.points[link + kRestAhead]);
      sorted[link] = {distance_between<kPaired>(graph, neighbour, links.points[link]), links.points[link]};
    }
    sorted[links.count] = {distance, point};
    const std::size_t count = links.count + 1;
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count),
              [](const WalkHit& left, const WalkHit& right) {
                return left.distance < right.distance || (left.distance == right.distance && left.point < right.point);
              });
    choose<kPaired>(graph, sorted.data(), count, most, kept);
    if (write_links(graph, neighbour, level, seen, kept.links)) return;
  }
}

template <bool kPaired>
__attribute__((always_inline)) inline void insert_body(const BuildGraph& graph, BuildScratch& scratch,
                                                       unsigned point) {
  const int level = graph.levels[point];
  const int top_level = graph.levels[graph.entry];
  const WalkHit top{distance_between<kPaired>(graph, point, graph.entry), graph.entry};
  std::vector<WalkHit>& path = scratch.path;
  path.assign(1, top);
  Links links;
  for (int upper = top_level; upper > level; --upper) {
    for (bool moved = true; moved;) {
      moved = false;
      WalkHit nearest = path.back();
      read_links(graph, nearest.point, upper, links);
      for (std::size_t link = 0; link < links.count; ++link) {
        const float distance = distance_between<kPaired>(graph, point, links.points[link]);
        if (distance < nearest.distance) {
          nearest = {distance, links.points[link]};
          moved = true;
        }
      }
      if (moved) path.push_back(nearest);
    }
    // The entry is linked on every layer: the path never empties.
    while (!is_linked(graph, path.back().point, upper - 1)) path.pop_back();
  }
  WalkHit entry = path.back();
  Chosen chosen;
  for (int layer = std::min(level, top_level); layer >= 0; --layer) {
    search_layer<kPaired>(graph, scratch, point, entry, layer, scratch.found);
    choose<kPaired>(graph, scratch.found.data(), scratch.found.size(), kLinksPerNode, chosen);
    // No other insert writes the point's list on this layer before the
    // point is linked there: the first write goes through.
    while (!write_links(graph, point, layer, read_links(graph, point, layer, links), chosen.links)) {
    }
    graph.linked_down[point].store(layer, std::memory_order_release);
    for (std::size_t link = 0; link < chosen.links.count; ++link) {
      link_back<kPaired>(graph, chosen.links.points[link], point, chosen.distances[link], layer);
    }
    if (layer == 0) break;
    const auto below = std::find_if(scratch.found.begin(), scratch.found.end(),
                                    [&](const WalkHit& hit) { return is_linked(graph, hit.point, layer - 1); });
    entry = below != scratch.found.end() ? *below : top;
  }
}

void insert(const BuildGraph& graph, BuildScratch& scratch, unsigned point) {
  insert_body<false>(graph, scratch, point);
}

__attribute__((target("avx2"))) void insert_avx2(const BuildGraph& graph, BuildScratch& scratch, unsigned point) {
  insert_body<false>(graph, scratch, point);
}

__attribute__((target("avx512f"))) void insert_avx512(const BuildGraph& graph, BuildScratch& scratch,
                                                      unsigned point) {
  insert_body<true>(graph, scratch, point);
}

}  // namespace

InsertFunction fastest_insert() noexcept {
  if (cpu::features().avx512f) return &insert_avx512;
  return cpu::features().avx2 ? &insert_avx2 : &insert;
}

}  // namespace tarnwick::stores::hnsw::kernels
