// The construction checks that the decorators over a list of inners share.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/core/embeddings.hpp"

namespace tarnwick::resilience {

// An empty list is a caller's mistake, not a failure of a call: construction
// stops with `message`.
template <typename Inner>
void require_inners(const std::vector<std::shared_ptr<Inner>>& inners, const char* message) {
  if (inners.empty()) throw std::invalid_argument(message);
}

// The dimensions of inner #0, once every other inner was found to have the
// same; otherwise construction stops with `mismatch` (placeholders: the
// inner's position, its dimensions, inner #0's). Embedders of different widths
// behind one name would silently mix vectors of different spaces.
inline std::size_t require_same_dimensions(const std::vector<std::shared_ptr<core::Embeddings>>& inners,
                                           std::string_view mismatch) {
  const std::size_t first = inners.front()->dimensions();
  for (std::size_t inner_idx = 1; inner_idx < inners.size(); ++inner_idx) {
    const std::size_t dimensions = inners[inner_idx]->dimensions();
    if (dimensions != first) {
      throw std::invalid_argument(fmt::format(fmt::runtime(mismatch), inner_idx, dimensions, first));
    }
  }
  return first;
}

// `kind` + "(" + the inners' names joined with ", " + ")".
inline std::string embeddings_label(std::string_view kind, const std::vector<std::shared_ptr<core::Embeddings>>& inners) {
  std::string label(kind);
  label += '(';
  for (std::size_t inner_idx = 0; inner_idx < inners.size(); ++inner_idx) {
    if (inner_idx != 0) label += ", ";
    label += inners[inner_idx]->name();
  }
  label += ')';
  return label;
}

}  // namespace tarnwick::resilience
