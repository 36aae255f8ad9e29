// The brute-force cosine pass of the semantic store straight from the items'
// vectors, on the data-parallel pool (a search over a store that changed
// since the last one), and the ranking that every pass ends with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/kv/store.hpp"

namespace tarnwick::kv {

struct ScoredItem {
  std::size_t position;  // in the items scored
  float score;
};

// At most `k` of `items` by `scores` (NaN: left out), best first; equal
// scores most recently updated first, then in item order (the store's map
// order).
std::vector<ScoredItem> best_of(std::span<const float> scores, std::span<const SharedItem> items, std::uint64_t k);

// At most `k` of `items`, ranked as best_of. Each score is the cosine over
// the first min(|query|, |item|) components, every sum in single precision in
// index order. Items that are not scorable (ItemVector) and items whose score
// is not finite are left out.
std::vector<ScoredItem> top_by_cosine(std::span<const float> query, std::span<const SharedItem> items, std::uint64_t k);

}  // namespace tarnwick::kv
