// What the provider chat classes' constructors share: the timeout argument
// and the mapping of a provider's construction failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "binding/errors.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::py::providers {

// `seconds` as the provider's timeout, saturated far beyond any real wait
// instead of overflowing.
inline std::chrono::milliseconds timeout_from_seconds(std::uint64_t seconds) {
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  if (seconds > kMaxSeconds) return std::chrono::milliseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// A new provider P made from `config`, as a shared chat model; its
// construction failure (the HTTP client) raises RuntimeError with the core
// error's text, as any core error from an entry does.
template <class P, class Config>
std::shared_ptr<core::ChatModel> build_provider(Config config) {
  return std::make_shared<P>(std::move(config));
}

}  // namespace tarnwick::py::providers
