// Data-parallel loops: CPU-bound work over many independent items (scoring the
// vectors of a store, splitting the documents of one call) cut into
// contiguous ranges that run at once on the runtime's data-parallel helpers,
// the calling thread taking the first range itself and any range no helper
// has claimed, then waiting for the others. A loop started while the helpers
// run another (nested in it, or another thread's) runs on its calling thread
// alone: the cores are taken already, and handing ranges over would only add
// threads to share them.
//
//   parallel_ranges(scores.size(), 256, [&](std::size_t begin, std::size_t end) {
//     for (std::size_t i = begin; i < end; ++i) scores[i] = score(vectors[i]);
//   });
//   auto children = parallel_map(std::span(documents), 1, [&](const Document& d) { return split(d); });
//
// How the work is cut depends on the pool's size; callers whose ranges write
// only their own slots get results that never depend on it.
//
// Thread-safety: the body runs on several threads at once; it must not touch
// shared state without its own synchronisation.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace tarnwick::runtime {

// How many ranges a loop is cut into at most: the runtime's worker count, or
// the environment's TARNWICK_PARALLEL_THREADS when it holds a positive
// number (read once; 1 runs every loop on the calling thread, as a
// single-thread measurement wants).
std::size_t parallel_width() noexcept;

// Calls body(begin, end) over contiguous ranges that cover [0, count) once,
// in as many ranges as parallel_width() but none shorter than
// `min_grain` items (0 counts as 1). Returns when every range has ended,
// whatever happened: the ranges may point into the caller's frame. Rethrows
// the exception of the first failing range, in range order, after all ended.
// A count of 0 calls nothing.
template <class F>
void parallel_ranges(std::size_t count, std::size_t min_grain, F&& body);

// Calls body(item) for every item as parallel_ranges does and returns the
// results in item order.
template <class T, class F>
auto parallel_map(std::span<const T> items, std::size_t min_grain, F&& body)
    -> std::vector<std::invoke_result_t<F&, const T&>>;

}  // namespace tarnwick::runtime

#include "tarnwick/runtime/data_parallel-inl.hpp"
