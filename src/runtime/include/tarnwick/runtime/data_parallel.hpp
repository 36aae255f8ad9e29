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
// parallel_pieces is the form for a loop that must not wait on a runner that
// lost its processor: the work is cut into small pieces, dealt into one
// share per runner, and a runner that has finished its own share takes the
// pieces left in the others'. A runner descheduled on a busy machine holds
// up one piece, not a share; a store scanned again and again still has each
// share read by the same core first.
//
//   parallel_pieces(entries.size(), 128, 1024, [&](PieceClaims::Runner next) {
//     Best best;
//     for (std::size_t begin, end; next(begin, end);) score(begin, end, best);
//     merge(best);
//   });
//
// Thread-safety: the body runs on several threads at once; it must not touch
// shared state without its own synchronisation.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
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

// [0, count) cut into pieces of `piece` items (the last one shorter), dealt
// into `shares` runs of consecutive pieces, one per runner. Each claim is an
// atomic step on one share's cursor.
class PieceClaims {
 public:
  // REQUIRES: piece > 0, shares > 0.
  PieceClaims(std::size_t count, std::size_t piece, std::size_t shares);

  std::size_t shares() const noexcept { return shares_; }

  // Sets [begin, end) to the next piece for the runner of share `home`: its
  // own share's in order, then, when that is done, what is left of the
  // following shares'. False once every piece is claimed.
  bool claim(std::size_t home, std::size_t& begin, std::size_t& end) noexcept;

  // What a runner's body is given: claims the next piece of its share, or
  // one left elsewhere, as claim() does.
  class Runner {
   public:
    Runner(PieceClaims& claims, std::size_t home) noexcept : claims_(claims), home_(home) {}
    bool operator()(std::size_t& begin, std::size_t& end) noexcept { return claims_.claim(home_, begin, end); }

   private:
    PieceClaims& claims_;
    std::size_t home_;
  };

 private:
  struct alignas(64) Cursor {
    std::atomic<std::size_t> next_piece{0};
    std::size_t end_piece = 0;
  };

  std::size_t count_;
  std::size_t piece_;
  std::size_t shares_;
  std::unique_ptr<Cursor[]> cursors_;
};

// Calls runner(PieceClaims::Runner) once per share on the data-parallel
// helpers, the calling thread among them, over pieces of `piece` items
// (0 counts as 1) covering [0, count) once; one share per parallel_width()
// runner, but none smaller than `min_share` items, so that a small loop
// stays on fewer threads. Each piece is claimed by exactly one runner.
// Returns, or rethrows, as parallel_ranges does. A count of 0 calls nothing.
template <class F>
void parallel_pieces(std::size_t count, std::size_t piece, std::size_t min_share, F&& runner);

}  // namespace tarnwick::runtime

#include "tarnwick/runtime/data_parallel-inl.hpp"
