// The cache identity of a decorator that may answer from any of several
// inner models or embedders: which one answers is not known in advance, so
// every one of them is part of it, in order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"

namespace tarnwick::resilience {

template <class Inner>
std::string identity_of_all(std::string_view label, const std::vector<std::shared_ptr<Inner>>& inners) {
  std::vector<std::string> identities;
  identities.reserve(inners.size());
  for (const auto& inner : inners) identities.push_back(inner->cache_identity());
  return core::wrapped_identity(label, identities);
}

}  // namespace tarnwick::resilience
