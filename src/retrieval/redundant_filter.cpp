// embedding_redundant_filter. A candidate is compared with every candidate
// kept before it; done one candidate at a time, each comparison streams all
// the kept vectors through the cache (a few megabytes for a thousand vectors
// of 768) for one dot product each. Here candidates go in groups: the group
// is compared with the vectors kept before it, tile by tile, so each tile is
// read once from memory for the whole group, and the tiles are shared out
// between threads; then the group's members are settled in order against
// those of the group kept before them, from the dot products of the
// group's members with each other. Every pair the one-at-a-time loop
// compares is compared, with the same sums in index order, so the kept set
// is the same to the bit.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <vector>

#include "tarnwick/retrieval/selection.hpp"
#include "tarnwick/runtime/data_parallel.hpp"
#include "tarnwick/vectors/cosine.hpp"
#include "tarnwick/vectors/vector_blocks.hpp"

namespace tarnwick::retrieval {
namespace {

// Candidates settled together, and kept vectors read together for them (a
// tile of 64 vectors of 768 floats is 192 KB, within a core's L2 cache).
constexpr std::size_t kGroup = 64;
constexpr std::size_t kTile = 64;

// The kept positions among `positions` (all of one width), in order.
class SameWidthFilter {
 public:
  SameWidthFilter(std::span<const core::Embedding> embeddings, std::span<const std::size_t> positions,
                  float threshold)
      : embeddings_(embeddings), positions_(positions), threshold_(threshold),
        kept_(embeddings[positions.front()].size()) {}

  std::vector<std::size_t> run() {
    std::vector<std::size_t> kept_positions;
    for (std::size_t first = 0; first < positions_.size(); first += kGroup) {
      const std::size_t last = std::min(positions_.size(), first + kGroup);
      prepare_group(first, last);
      mark_against(kept_.size());
      settle_group(first, kept_positions);
    }
    return kept_positions;
  }

 private:
  // Settles the members not marked, in order, against those of them kept
  // before: their dot products with each other are taken together first.
  void settle_group(std::size_t first, std::vector<std::size_t>& kept_positions) {
    std::vector<std::size_t> open;  // members not marked
    std::vector<const float*> open_vectors;
    vectors::VectorBlocks open_blocks(kept_.width());
    for (std::size_t member = 0; member < group_.size(); ++member) {
      if (redundant_[member].load(std::memory_order_relaxed)) continue;
      open.push_back(member);
      open_vectors.push_back(group_[member]);
      open_blocks.push_back(embeddings_[positions_[first + member]]);
    }
    // dots[i * n + j]: open member i with open member j.
    const std::size_t count = open.size();
    std::vector<float> dots(count * count);
    open_blocks.dots(open_vectors, 0, count, dots.data());
    std::vector<std::size_t> kept_here;  // indices into `open`
    for (std::size_t index = 0; index < count; ++index) {
      const std::size_t member = open[index];
      const bool is_redundant = std::any_of(kept_here.begin(), kept_here.end(), [&](std::size_t other) {
        return similar(member, squares_[open[other]], dots[index * count + other]);
      });
      if (is_redundant) continue;
      kept_here.push_back(index);
      kept_.push_back(embeddings_[positions_[first + member]]);
      kept_norms_squared_.push_back(squares_[member]);
      kept_positions.push_back(positions_[first + member]);
    }
  }

  void prepare_group(std::size_t first, std::size_t last) {
    group_.clear();
    squares_.clear();
    norms_.clear();
    for (std::size_t index = first; index < last; ++index) {
      const core::Embedding& vector = embeddings_[positions_[index]];
      group_.push_back(vector.data());
      squares_.push_back(vectors::squared_norm(vector));
      norms_.push_back(std::sqrt(squares_.back()));
    }
    redundant_ = std::vector<std::atomic<bool>>(group_.size());
  }

  // Whether candidate `member` and kept vector `kept_idx` are similar, from
  // their dot product: the cosine as cosine_similarity(candidate, kept)
  // gives it. A NaN similarity is not >= the threshold.
  bool similar(std::size_t member, float other_squares, float dot) const {
    return vectors::cosine_of(dot, other_squares, norms_[member]) >= threshold_;
  }

  // Marks each member of the group similar to one of the first `end` kept
  // vectors. Tiles are claimed one at a time by whichever thread comes: on a
  // busy machine a thread that loses its processor holds up one tile, not a
  // share of them.
  void mark_against(std::size_t end) {
    const std::size_t tiles = (end + kTile - 1) / kTile;
    std::atomic<std::size_t> next_tile{0};
    runtime::parallel_ranges(tiles, 1, [&](std::size_t, std::size_t) {
      std::vector<float> dots(group_.size() * kTile);
      for (std::size_t tile = next_tile.fetch_add(1); tile < tiles; tile = next_tile.fetch_add(1)) {
        const std::size_t tile_begin = tile * kTile;
        const std::size_t tile_end = std::min(end, tile_begin + kTile);
        const std::size_t span = tile_end - tile_begin;
        kept_.dots(group_, tile_begin, tile_end, dots.data());
        for (std::size_t member = 0; member < group_.size(); ++member) {
          for (std::size_t offset = 0; offset < span; ++offset) {
            if (similar(member, kept_norms_squared_[tile_begin + offset], dots[member * span + offset])) {
              redundant_[member].store(true, std::memory_order_relaxed);
              break;
            }
          }
        }
      }
    });
  }

  std::span<const core::Embedding> embeddings_;
  std::span<const std::size_t> positions_;
  float threshold_;
  vectors::VectorBlocks kept_;
  std::vector<float> kept_norms_squared_;
  std::vector<const float*> group_;  // the group's vectors
  std::vector<float> squares_;       // their sums of squares
  std::vector<float> norms_;         // and norms
  std::vector<std::atomic<bool>> redundant_;
};

}  // namespace

std::vector<core::Document> embedding_redundant_filter(std::span<const core::Document> candidates,
                                                       std::span<const core::Embedding> embeddings, float threshold) {
  if (candidates.size() != embeddings.size()) {
    throw std::invalid_argument("candidates and embeddings must be same length");
  }
  // Vectors of different lengths are never similar: each length's
  // candidates are filtered on their own.
  std::map<std::size_t, std::vector<std::size_t>> by_width;
  for (std::size_t position = 0; position < embeddings.size(); ++position) {
    by_width[embeddings[position].size()].push_back(position);
  }
  std::vector<std::size_t> kept;
  for (const auto& [width, positions] : by_width) {
    if (width == 0) {
      // No components: every pair's similarity is 0.
      const std::size_t count = 0.0f >= threshold ? 1 : positions.size();
      kept.insert(kept.end(), positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(count));
      continue;
    }
    std::vector<std::size_t> of_width = SameWidthFilter(embeddings, positions, threshold).run();
    kept.insert(kept.end(), of_width.begin(), of_width.end());
  }
  std::sort(kept.begin(), kept.end());
  std::vector<core::Document> result;
  result.reserve(kept.size());
  for (const std::size_t position : kept) result.push_back(candidates[position]);
  return result;
}

}  // namespace tarnwick::retrieval
