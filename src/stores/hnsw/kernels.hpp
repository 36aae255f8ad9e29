// The hnsw store's kernels: the point layout its graph stores, the walk of
// the graph, the bulk build's insert and the exact distances, each built for
// the instruction sets the processor may have. Private to src/stores/hnsw; kept out of hnsw_store.cpp
// so that a change to the store does not compile three walks again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// hnswlib's header takes seconds to parse; only the files that walk or build
// the graph include it.
namespace hnswlib {
class BaseFilterFunctor;
template <typename dist_t>
class HierarchicalNSW;
}  // namespace hnswlib

namespace tarnwick::stores::hnsw::kernels {

inline constexpr std::size_t kLinksPerNode = 16;  // hnswlib's M default
// The most hits whose storage a thread keeps for its next search: one
// search for a huge k should not hold its memory for good.
inline constexpr std::size_t kMostKeptHits = 4096;
inline constexpr float kSmallestNormProduct = 1e-12f;

// A graph point: the vector's length, its norm (the walk's), then its
// components, zeros to the graph's width, so that vectors of several
// lengths share one graph and the distance still covers only the common
// prefix.
inline constexpr std::size_t kHeaderFloats = 2;

inline constexpr std::size_t kCacheLine = 64;

inline constexpr std::size_t kLanes = 8;
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

// The distance between two graph points, for hnswlib's space (its
// DISTFUNC<float>): the build for the processor's widest instruction set.
using PointDistance = float (*)(const void* a, const void* b, const void* unused);
PointDistance fastest_point_distance() noexcept;

struct WalkHit {
  float distance;
  unsigned point;  // hnswlib::tableint, the graph's internal id
};

// Where a walk starts: the graph's entry point and the level it tops.
struct GraphEntry {
  unsigned point;
  int top_level;
};

// Walks `index` to the nearest min(k, ef) points that `allowed` admits (all
// when null), into `nearest`, nearest first, from the graph's own entry
// point or, beside inserts, from `beside_inserts`: the entry the inserting
// thread published last. Beside inserts a point's links are read only under
// hnswlib's lock of that point, and a walk never waits for one: a point
// whose lock is held (an insert is rewriting its links) is put aside and
// tried again at the end of the walk, a few times, then walked past
// unexpanded. An inserting thread that loses its processor while it holds a
// lock then costs a search a little recall, never the time until that
// thread runs again.
// REQUIRES: a graph with points; no resize or delete meanwhile.
using WalkFunction = void (*)(const hnswlib::HierarchicalNSW<float>& index, const float* query, std::size_t ef,
                              std::size_t k, hnswlib::BaseFilterFunctor* allowed, const GraphEntry* beside_inserts,
                              std::vector<WalkHit>& nearest);
WalkFunction fastest_walk() noexcept;

// A graph being built in bulk, in hnswlib's layout (what its saved index
// holds): every point `stride` bytes from the last, its bottom-layer list at
// `links_offset`, its graph point at `data_offset`; the upper layers' lists
// in one block, each point's from `upper_start[point]` on, a list for each
// of its levels. A list is a count (its low 16 bits) and room for the most
// links a point has on that layer: 2M at the bottom, M above.
// While the graph is built, the high 16 bits of a list's count are its
// version: odd while a write of the list is under way, bumped by each
// write. A build reads a list without a lock, again if the version moved
// meanwhile, and writes it only if no write came first, so that no thread
// waits for another that lost its processor beyond the few stores of a
// write; the version shares the line of the links it guards. The versions
// are cleared once the build ends (hnswlib keeps a point's deleted mark
// there).
// A point being inserted is linked from the top of its levels down, each
// layer's list written before any other point links to it there; a walk
// that reaches such a point may find it not linked yet on the layer below,
// and goes down from another point instead (`linked_down`: the lowest layer
// on which a point's list is written, its level + 1 before its insert).
struct BuildGraph {
  char* points;
  std::size_t stride;
  std::size_t links_offset;
  std::size_t data_offset;
  std::size_t data_size;  // a graph point's bytes
  std::uint32_t* upper;
  const std::size_t* upper_start;
  const int* levels;  // each point's top level
  std::atomic<int>* linked_down;
  std::size_t count;
  std::size_t ef_construction;
  unsigned entry;  // the point with the highest level, in the graph before the others
};

inline constexpr std::size_t kUpperListWords = kLinksPerNode + 1;
inline constexpr std::uint32_t kListCountBits = 0xFFFF;

// What one building thread keeps from one insert to the next.
struct BuildScratch {
  std::vector<WalkHit> candidates;
  std::vector<WalkHit> results;
  std::vector<WalkHit> found;
  std::vector<WalkHit> path;  // the greedy descent's points
  std::vector<std::uint16_t> marks;  // the points this insert's walk has seen: those holding `mark`
  std::uint16_t mark = 0;
};

// Links `point` into the graph on every layer up to its level, as hnswlib's
// insert does: the greedy descent from the entry to the point's top level,
// then on each layer down to the bottom the ef_construction nearest, M of
// them chosen by hnswlib's heuristic (a candidate is kept only when nearer
// the point than to every one kept before it) and linked both ways, a
// neighbour whose list is full keeping its best by the same heuristic.
// REQUIRES: every point's graph point written and every list empty before
// the first insert; the entry inserted (it has no links); other inserts
// only meanwhile.
using InsertFunction = void (*)(const BuildGraph& graph, BuildScratch& scratch, unsigned point);
InsertFunction fastest_insert() noexcept;

}  // namespace tarnwick::stores::hnsw::kernels
