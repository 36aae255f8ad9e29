#include "kernels.hpp"
#include "walk_parts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>

#include <hnswlib/hnswlib.h>

#include "tarnwick/cpu/features.hpp"
#include "tarnwick/runtime/spin.hpp"
#include "tarnwick/stores/hnsw/hnsw_store.hpp"
#include "tarnwick/vectors/cosine.hpp"

namespace tarnwick::stores::hnsw {
namespace kernels {
static_assert(std::is_same_v<hnswlib::tableint, decltype(WalkHit::point)>);
static_assert(std::is_same_v<hnswlib::DISTFUNC<float>, PointDistance>);

namespace {

float distance_over(const float* a, const float* b, std::size_t common) noexcept {
  const vectors::CosineTerms terms = vectors::cosine_terms({a, common}, {b, common});
  return 1.0f - terms.dot / std::max(std::sqrt(terms.squares_a) * std::sqrt(terms.squares_b), kSmallestNormProduct);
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

using Index = hnswlib::HierarchicalNSW<float>;

struct WalkScratch {
  std::vector<WalkHit> candidates;
  std::vector<WalkHit> results;
  // The points a walk has seen: those marked with its own mark. Kept by the
  // thread rather than taken from hnswlib's pool, whose lock an insert
  // takes twice per point: an insert that found it held would sleep, and
  // the wake-up the walk then gives it can take this processor from the
  // search for a time slice.
  std::vector<hnswlib::vl_type> marks;
  hnswlib::vl_type mark = 0;

  // A mark no point holds yet, for a walk of a graph of `points` places.
  hnswlib::vl_type next_mark(std::size_t points) {
    if (marks.size() < points) {
      marks.assign(points, 0);
      mark = 0;
    }
    if (++mark == 0) {
      std::fill(marks.begin(), marks.end(), hnswlib::vl_type{0});
      mark = 1;
    }
    return mark;
  }
};

// The calling thread's heap storage, looked up once per search. Behind a
// call: with the thread-local named in the walk itself, the compiler looks
// its address up again (a call into the dynamic linker, registers spilled)
// around every push onto a heap.
__attribute__((noinline)) WalkScratch& walk_scratch() noexcept {
  thread_local WalkScratch scratch;
  return scratch;
}

template <bool kPaired>
__attribute__((always_inline)) inline float query_distance(const Index& index, const float* query,
                                                           hnswlib::tableint point) noexcept {
  return point_distance_body<kPaired>(query, index.getDataByInternalId(point));
}

// How long a walk beside inserts keeps trying a held lock before it walks
// past the point: in the descent, and in each round of another try at the
// points put aside (once the walk has nothing nearer to expand). The last
// round, taken only by a walk that holds fewer than k, outlasts any hold of
// a running insert (rewriting a point's links takes tens of microseconds, a
// whole insert a few hundred): a lock still held then is held by a thread
// that lost its processor.
constexpr std::chrono::microseconds kDescentPatience{5};
constexpr std::array<std::chrono::microseconds, 2> kPutAsidePatience{std::chrono::microseconds{20},
                                                                     std::chrono::microseconds{400}};
constexpr int kTriesPerClockRead = 64;
// Points put aside by one walk whose locks were held; past this many, one
// more is walked past at once (one inserting thread holds a few at a time).
constexpr std::size_t kMostPutAside = 16;

// Held while a point's links are read when inserts may run meanwhile: hnswlib
// rewrites a point's links under that point's lock. Without inserts the
// links stand still and the walk reads them unlocked. The lock is only ever
// tried: an inserting thread descheduled while it holds one must not hold
// the search up with it.
template <bool kLocked>
class LinksReading {
 public:
  LinksReading(const Index&, hnswlib::tableint, std::chrono::microseconds) noexcept {}
  static constexpr bool held() noexcept { return true; }
};

template <>
class LinksReading<true> {
 public:
  // Tries once, then again after short pauses for up to `patience`.
  LinksReading(const Index& index, hnswlib::tableint point, std::chrono::microseconds patience)
      : lock_(const_cast<std::mutex&>(index.link_list_locks_[point]), std::try_to_lock) {
    if (lock_.owns_lock() || patience.count() == 0) return;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (int tries = 1; !lock_.try_lock(); ++tries) {
      if (tries % kTriesPerClockRead == 0 && std::chrono::steady_clock::now() > give_up) return;
      runtime::cpu_relax();
    }
  }
  bool held() const noexcept { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// The entry point and the level the descent starts from. Beside inserts,
// the ones the inserting thread published: hnswlib changes both under its
// global lock, which an insert that raises the top level holds throughout.
template <bool kLocked>
__attribute__((always_inline)) inline GraphEntry entry_of(const Index& index, const GraphEntry* beside_inserts) {
  if constexpr (kLocked) return *beside_inserts;
  return {index.enterpoint_node_, index.maxlevel_};
}

// The greedy descent through the upper layers: from the entry point, on each
// layer down to the first, to the nearest of the current point's links until
// none is nearer. Gives the point the bottom walk starts from, with its
// distance. Beside inserts, a point whose links stay locked (a point being
// inserted holds its lock throughout) ends the layer at the last point whose
// links were read instead, so that the bottom walk starts from a point it
// can expand.
template <bool kPaired, bool kLocked>
__attribute__((always_inline)) inline WalkHit descend_upper_layers(const Index& index, const float* query,
                                                                   const GraphEntry* beside_inserts) {
  const auto [first_entry, top_level] = entry_of<kLocked>(index, beside_inserts);
  WalkHit entry{query_distance<kPaired>(index, query, first_entry), first_entry};
  WalkHit read = entry;  // the last point whose links were read
  for (int level = top_level; level > 0; --level) {
    for (bool moved = true; moved;) {
      moved = false;
      const LinksReading<kLocked> reading(index, entry.point, kDescentPatience);
      if (!reading.held()) {
        entry = read;
        break;
      }
      read = entry;
      const hnswlib::linklistsizeint* links = index.get_linklist(entry.point, level);
      const std::size_t count = index.getListCount(const_cast<hnswlib::linklistsizeint*>(links));
      for (std::size_t link = 1; link <= count; ++link) {
        const float distance = query_distance<kPaired>(index, query, links[link]);
        if (distance < entry.distance) {
          entry = {distance, links[link]};
          moved = true;
        }
      }
    }
  }
  return entry;
}

// Sets `nearest` to the `k` nearest of `results`, nearest first.
__attribute__((always_inline)) inline void hand_over_nearest(WalkHeap<FartherFirst>& results, std::size_t k,
                                                             std::vector<WalkHit>& nearest) {
  while (results.size() > k) results.pop();
  nearest.resize(results.size());
  for (std::size_t rank = nearest.size(); rank-- > 0; results.pop()) nearest[rank] = results.top();
}

// The search of hnswlib's graph, walked here rather than by its searchKnn:
// the same greedy descent through the upper layers and the same ef-bounded
// best-first walk of the bottom one (deleted and refused points are walked
// through but never kept), with the distance inlined instead of called
// through a pointer per point and heaps that stay in registers and cache.
// Sets `nearest` to the nearest min(k, ef) kept hits, nearest first.
// REQUIRES: a graph with points; no resize or delete meanwhile, and no
// insert unless kLocked (hnswlib links a point only once its vector is
// written, under the locks the walk then takes; LinksReading only tries them).
template <bool kPaired, bool kLocked>
__attribute__((always_inline)) inline void walk_body(const Index& index, const float* query, std::size_t ef,
                                                     std::size_t k, hnswlib::BaseFilterFunctor* allowed,
                                                     const GraphEntry* beside_inserts, std::vector<WalkHit>& nearest) {
  const auto distance_to = [&](hnswlib::tableint point) __attribute__((always_inline)) {
    return query_distance<kPaired>(index, query, point);
  };
  const WalkHit start = descend_upper_layers<kPaired, kLocked>(index, query, beside_inserts);
  const hnswlib::tableint entry = start.point;
  const float entry_distance = start.distance;

  // Without deletes or a filter every point walked may be kept.
  const bool keeps_all = index.num_deleted_ == 0 && allowed == nullptr;
  const auto is_kept = [&](hnswlib::tableint point) __attribute__((always_inline)) {
    return keeps_all ||
           (!index.isMarkedDeleted(point) && (allowed == nullptr || (*allowed)(index.getExternalLabel(point))));
  };
  WalkScratch& scratch = walk_scratch();
  const hnswlib::vl_type mark = scratch.next_mark(index.max_elements_);
  hnswlib::vl_type* const marks = scratch.marks.data();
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
  // Beside inserts: the candidates whose links were locked when their turn came.
  std::array<WalkHit, kMostPutAside> put_aside;
  std::size_t put_aside_count = 0;
  for (int round = 0;; ++round) {
    while (!candidates.empty()) {
      const WalkHit current = candidates.top();
      if (current.distance > bound && (keeps_all || results.size() == ef)) break;
      candidates.pop();
      std::optional<LinksReading<kLocked>> reading(
          std::in_place, index, current.point, round == 0 ? std::chrono::microseconds{0} : kPutAsidePatience[round - 1]);
      if (!reading->held()) {
        if (put_aside_count < kMostPutAside) put_aside[put_aside_count++] = current;
        continue;
      }
      const hnswlib::linklistsizeint* links = index.get_linklist0(current.point);
      // A bottom-layer point has at most 2M links (hnswlib's maxM0_).
      const std::size_t count =
          std::min<std::size_t>(index.getListCount(const_cast<hnswlib::linklistsizeint*>(links)), kMostBottomLinks);
      // First the neighbours not seen yet, the start of each one's vector
      // asked for at once, so that their loads overlap; then their distances,
      // the rest of the next vector asked for while one is summed. Asking for
      // every line of every neighbour at once would fill the processor's
      // queue of outstanding loads and stall it.
      // Beside inserts the links are copied out and the lock let go at once:
      // an insert that finds it held sleeps, and the wake-up this walk then
      // gives it can take this processor from the search for a time slice.
      const hnswlib::tableint* linked = links + 1;
      std::array<hnswlib::tableint, kMostBottomLinks> copied;
      if constexpr (kLocked) {
        std::copy_n(linked, count, copied.begin());
        linked = copied.data();
        reading.reset();
      }
      std::array<hnswlib::tableint, kMostBottomLinks> fresh;
      std::size_t fresh_count = 0;
      for (std::size_t link = 0; link < count; ++link) {
        const hnswlib::tableint neighbour = linked[link];
        if (marks[neighbour] == mark) continue;
        marks[neighbour] = mark;
        fresh[fresh_count++] = neighbour;
        const char* data = points + neighbour * stride + data_offset;
        __builtin_prefetch(data);
        __builtin_prefetch(data + kCacheLine);
      }
      reading.reset();
      const auto ask_rest = [&](std::size_t fresh_idx) __attribute__((always_inline)) {
        const char* next = points + fresh[fresh_idx] * stride + data_offset;
        for (std::size_t line = 2 * kCacheLine; line < data_size; line += kCacheLine) __builtin_prefetch(next + line);
        __builtin_prefetch(next + data_size - 1);  // the data need not start on a line
      };
      for (std::size_t fresh_idx = 0; fresh_idx < kRestAhead && fresh_idx < fresh_count; ++fresh_idx) {
        ask_rest(fresh_idx);
      }
      for (std::size_t fresh_idx = 0; fresh_idx < fresh_count; ++fresh_idx) {
        const hnswlib::tableint neighbour = fresh[fresh_idx];
        if (fresh_idx + kRestAhead < fresh_count) ask_rest(fresh_idx + kRestAhead);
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
    if (!kLocked || put_aside_count == 0 || round == static_cast<int>(kPutAsidePatience.size())) break;
    // The long try only for a walk that would otherwise hold fewer than k
    // (then the search scores every document exactly instead).
    if (round == 1 && results.size() >= k) break;
    // Another try at the points put aside, now patient: those no nearer
    // than the bound leave the loop at once.
    for (std::size_t aside = 0; aside < put_aside_count; ++aside) candidates.push(put_aside[aside]);
    put_aside_count = 0;
  }
  hand_over_nearest(results, k, nearest);
}

void walk(const Index& index, const float* query, std::size_t ef, std::size_t k, hnswlib::BaseFilterFunctor* allowed,
          const GraphEntry* beside_inserts, std::vector<WalkHit>& nearest) {
  if (beside_inserts != nullptr) return walk_body<false, true>(index, query, ef, k, allowed, beside_inserts, nearest);
  walk_body<false, false>(index, query, ef, k, allowed, nullptr, nearest);
}

__attribute__((target("avx2"))) void walk_avx2(const Index& index, const float* query, std::size_t ef, std::size_t k,
                                               hnswlib::BaseFilterFunctor* allowed, const GraphEntry* beside_inserts,
                                               std::vector<WalkHit>& nearest) {
  if (beside_inserts != nullptr) return walk_body<false, true>(index, query, ef, k, allowed, beside_inserts, nearest);
  walk_body<false, false>(index, query, ef, k, allowed, nullptr, nearest);
}

__attribute__((target("avx512f"))) void walk_avx512(const Index& index, const float* query, std::size_t ef,
                                                    std::size_t k, hnswlib::BaseFilterFunctor* allowed,
                                                    const GraphEntry* beside_inserts, std::vector<WalkHit>& nearest) {
  if (beside_inserts != nullptr) return walk_body<true, true>(index, query, ef, k, allowed, beside_inserts, nearest);
  walk_body<true, false>(index, query, ef, k, allowed, nullptr, nearest);
}

}  // namespace

PointDistance fastest_point_distance() noexcept {
  if (cpu::features().avx512f) return &point_distance_avx512;
  return cpu::features().avx2 ? &point_distance_avx2 : &point_distance;
}

WalkFunction fastest_walk() noexcept {
  if (cpu::features().avx512f) return &walk_avx512;
  return cpu::features().avx2 ? &walk_avx2 : &walk;
}

}  // namespace kernels

float hnsw_point_distance(std::span<const float> a, std::span<const float> b) noexcept {
  return kernels::distance_over(a.data(), b.data(), std::min(a.size(), b.size()));
}

}  // namespace tarnwick::stores::hnsw
