// The brute-force cosine pass of the semantic store: every item's vector
// against the query's, on the data-parallel pool, then the best first.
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

// At most `k` of `items`, best score first; equal scores most recently
// updated first, then in item order (the store's map order).
// Each score is the cosine over the first min(|query|, |item|) components,
// every sum in single precision in index order: dot / (sqrt(ee) * sqrt(qq)),
// 0 when that denominator is 0. Items that are not scorable (ItemVector)
// and items whose score is not finite are left out.
std::vector<ScoredItem> top_by_cosine(std::span<const float> query, std::span<const SharedItem> items, std::uint64_t k);

}  // namespace tarnwick::kv
