// The hnsw store's kernels: the point layout its graph stores, the walk of
// the graph and the exact distances, each built for the instruction sets the
// processor may have. Private to src/stores/hnsw; kept out of hnsw_store.cpp
// so that a change to the store does not compile three walks again.
#pragma once

#include <cstddef>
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

}  // namespace tarnwick::stores::hnsw::kernels
