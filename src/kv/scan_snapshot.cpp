#include "scan_snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "tarnwick/runtime/data_parallel.hpp"

namespace tarnwick::kv {

namespace {

constexpr std::size_t kSnapshotLanes = ScanSnapshot::kBlockLanes;
// Items decoded per share of the layout's first pass.
constexpr std::size_t kDecodeGrain = 256;
// Blocks per claimed share of a pass (128 items).
constexpr std::size_t kBlocksPerShare = 4;

constexpr float kLeftOut = std::numeric_limits<float>::quiet_NaN();

// Per lane, over the first n components of a block's rows: dots[l] = sum of
// q[d] * e_l[d] and, when asked, squares[l] = sum of e_l[d] * e_l[d], each in
// index order. The lanes are independent, so vectorising across them keeps
// every lane's order; -ffp-contract=off keeps each product and sum rounded
// on its own, so every build of the loop gives the scalar loop's bits.
// Eight lanes per vector register of AVX2; four of them make a block's row.
typedef float Lanes __attribute__((vector_size(8 * sizeof(float))));
static_assert(kSnapshotLanes == 4 * 8, "a block's row is four registers of eight lanes");

__attribute__((always_inline)) inline void block_sums_body(const float* rows, const float* query, std::size_t n,
                                                           bool with_squares, float* dots, float* squares) {
  Lanes dot0 = {}, dot1 = {}, dot2 = {}, dot3 = {};
  Lanes square0 = {}, square1 = {}, square2 = {}, square3 = {};
  for (std::size_t component = 0; component < n; ++component) {
    const float* row = rows + component * kSnapshotLanes;
    Lanes row0, row1, row2, row3;
    std::memcpy(&row0, row, sizeof row0);
    std::memcpy(&row1, row + 8, sizeof row1);
    std::memcpy(&row2, row + 16, sizeof row2);
    std::memcpy(&row3, row + 24, sizeof row3);
    const float value = query[component];
    dot0 = dot0 + row0 * value;
    dot1 = dot1 + row1 * value;
    dot2 = dot2 + row2 * value;
    dot3 = dot3 + row3 * value;
    if (with_squares) {
      square0 = square0 + row0 * row0;
      square1 = square1 + row1 * row1;
      square2 = square2 + row2 * row2;
      square3 = square3 + row3 * row3;
    }
  }
  std::memcpy(dots, &dot0, sizeof dot0);
  std::memcpy(dots + 8, &dot1, sizeof dot1);
  std::memcpy(dots + 16, &dot2, sizeof dot2);
  std::memcpy(dots + 24, &dot3, sizeof dot3);
  if (with_squares) {
    std::memcpy(squares, &square0, sizeof square0);
    std::memcpy(squares + 8, &square1, sizeof square1);
    std::memcpy(squares + 16, &square2, sizeof square2);
    std::memcpy(squares + 24, &square3, sizeof square3);
  }
}

__attribute__((target("avx2"))) void block_sums_avx2(const float* rows, const float* query, std::size_t n,
                                                     bool with_squares, float* dots, float* squares) {
  block_sums_body(rows, query, n, with_squares, dots, squares);
}

void block_sums_baseline(const float* rows, const float* query, std::size_t n, bool with_squares, float* dots,
                         float* squares) {
  block_sums_body(rows, query, n, with_squares, dots, squares);
}

// Chosen at the first pass rather than by an ifunc, whose resolver would run
// before a sanitizer's runtime is up.
void block_sums(const float* rows, const float* query, std::size_t n, bool with_squares, float* dots,
                float* squares) {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  (has_avx2 ? block_sums_avx2 : block_sums_baseline)(rows, query, n, with_squares, dots, squares);
}

}  // namespace

ScanSnapshot::ScanSnapshot(std::vector<SharedItem> items)
    : items_(std::move(items)) {
  // Decoding a value's vector is the costly part of a first look at an item.
  runtime::parallel_ranges(items_.size(), kDecodeGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t position = begin; position < end; ++position) items_[position]->vector();
  });
  // Items of one length fill blocks in map order; partial blocks come last.
  std::map<std::size_t, Block> filling;
  for (std::size_t position = 0; position < items_.size(); ++position) {
    const StoreItem& item = *items_[position];
    const ItemVector& vector = item.vector();
    if (!vector.is_scorable) continue;
    Block& block = filling[vector.components.size()];
    block.length = vector.components.size();
    block.positions[block.lanes_used] = position;
    block.squares[block.lanes_used] = vector.squares;
    if (++block.lanes_used == kSnapshotLanes) blocks_.push_back(std::exchange(block, Block{}));
  }
  for (auto& [length, block] : filling) {
    if (block.lanes_used > 0) blocks_.push_back(block);
  }
  std::size_t total = 0;
  for (Block& block : blocks_) {
    block.offset = total;
    total += block.length * kSnapshotLanes;
  }
  components_.assign(total, 0.0f);  // unused lanes stay zero
  runtime::parallel_ranges(blocks_.size(), kBlocksPerShare, [&](std::size_t begin, std::size_t end) {
    for (std::size_t block_idx = begin; block_idx < end; ++block_idx) {
      const Block& block = blocks_[block_idx];
      float* rows = components_.data() + block.offset;
      const float* sources[kSnapshotLanes];
      for (std::size_t lane = 0; lane < block.lanes_used; ++lane) {
        sources[lane] = items_[block.positions[lane]]->vector().components.data();
      }
      // Row by row: the writes run on in memory, the reads are one short
      // stream per lane.
      for (std::size_t component = 0; component < block.length; ++component) {
        float* row = rows + component * kSnapshotLanes;
        for (std::size_t lane = 0; lane < block.lanes_used; ++lane) row[lane] = sources[lane][component];
      }
    }
  });
}

void ScanSnapshot::score_block(const Block& block, std::span<const float> query, std::span<const float> query_squares,
                               std::span<float> scores) const {
  const std::size_t n = std::min(block.length, query.size());
  // Over a shorter query the item's own sum of squares covers too much.
  const bool with_squares = n < block.length;
  float dots[kSnapshotLanes];
  float squares[kSnapshotLanes];
  block_sums(components_.data() + block.offset, query.data(), n, with_squares, dots, squares);
  for (std::size_t lane = 0; lane < block.lanes_used; ++lane) {
    const float squares_item = with_squares ? squares[lane] : block.squares[lane];
    scores[block.positions[lane]] = cosine_of(dots[lane], squares_item, query_squares[n]);
  }
}

std::vector<ScoredItem> ScanSnapshot::top(std::span<const float> query, std::uint64_t k) const {
  // query_squares[n]: the sum of the first n squares, in index order.
  std::vector<float> query_squares(query.size() + 1, 0.0f);
  for (std::size_t component = 0; component < query.size(); ++component) {
    query_squares[component + 1] = query_squares[component] + query[component] * query[component];
  }
  std::vector<float> scores(items_.size(), kLeftOut);
  // Shares are claimed, not assigned: on a busy machine a pool thread that
  // starts late finds the work done by the others (the caller first), rather
  // than holding up the search with a range of its own.
  const std::size_t shares = (blocks_.size() + kBlocksPerShare - 1) / kBlocksPerShare;
  std::atomic<std::size_t> next_share{0};
  runtime::parallel_ranges(shares, 1, [&](std::size_t, std::size_t) {
    for (std::size_t share = next_share++; share < shares; share = next_share++) {
      const std::size_t end = std::min(blocks_.size(), (share + 1) * kBlocksPerShare);
      for (std::size_t block_idx = share * kBlocksPerShare; block_idx < end; ++block_idx) {
        score_block(blocks_[block_idx], query, query_squares, scores);
      }
    }
  });
  return best_of(scores, items_, k);
}

}  // namespace tarnwick::kv
