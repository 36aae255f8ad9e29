// Inline bodies of data_parallel.hpp.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>

#include "tarnwick/runtime/detail/team.hpp"

namespace tarnwick::runtime {

template <class F>
void parallel_ranges(std::size_t count, std::size_t min_grain, F&& body) {
  if (count == 0) return;
  const std::size_t grain = std::max<std::size_t>(min_grain, 1);
  const std::size_t parts = std::min(parallel_width(), (count + grain - 1) / grain);
  if (parts <= 1) {
    body(std::size_t{0}, count);
    return;
  }
  const std::size_t share = (count + parts - 1) / parts;
  // Rounding the share up can leave fewer ranges than parts: 7 items in 6
  // parts are 4 ranges of 2 and 1, not 6.
  const std::size_t ranges = (count + share - 1) / share;
  using Body = std::remove_reference_t<F>;
  const auto run_range = [](void* erased, std::size_t begin, std::size_t end) {
    (*static_cast<Body*>(erased))(begin, end);
  };
  void* const erased = const_cast<void*>(static_cast<const void*>(std::addressof(body)));
  if (detail::run_on_team(count, ranges, share, run_range, erased)) return;
  // The helpers are running another loop: this one is nested in it, or
  // another thread's, and every core is taken already.
  body(std::size_t{0}, count);
}

template <class T, class F>
auto parallel_map(std::span<const T> items, std::size_t min_grain, F&& body)
    -> std::vector<std::invoke_result_t<F&, const T&>> {
  using Result = std::invoke_result_t<F&, const T&>;
  std::vector<std::optional<Result>> slots(items.size());
  parallel_ranges(items.size(), min_grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t item_idx = begin; item_idx < end; ++item_idx) slots[item_idx].emplace(body(items[item_idx]));
  });
  std::vector<Result> results;
  results.reserve(slots.size());
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

template <class F>
void parallel_pieces(std::size_t count, std::size_t piece, std::size_t min_share, F&& runner) {
  if (count == 0) return;
  const std::size_t share_floor = std::max<std::size_t>(min_share, 1);
  const std::size_t shares = std::clamp<std::size_t>(count / share_floor, 1, parallel_width());
  PieceClaims claims(count, std::max<std::size_t>(piece, 1), shares);
  // One range per share: helper i takes range i first, the caller range 0.
  parallel_ranges(claims.shares(), 1, [&](std::size_t home, std::size_t) {
    runner(PieceClaims::Runner(claims, home));
  });
}

}  // namespace tarnwick::runtime
