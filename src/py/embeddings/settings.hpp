// Helpers the constructors of the provider classes share. The native
// constructors' only failure (the HTTP client's build, a core error) reaches
// Python as RuntimeError through the call boundary.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::py::embeddings {

// `seconds` as a client time-out. Beyond a century it is a century: the
// client adds it to the current time.
inline std::chrono::milliseconds timeout_from_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t kCentury = 100ULL * 365 * 24 * 3600;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kCentury)) * 1000);
}

// "{class}(model='{model}', dimensions={dimensions})", the model unescaped.
inline std::string provider_repr(std::string_view class_name, std::string_view model, std::uint64_t dimensions) {
  return fmt::format("{}(model='{}', dimensions={})", class_name, model, dimensions);
}

// An optional text whose omission (the default "...") selects `fallback` and
// whose None selects no text at all.
inline std::optional<std::string> text_or_default(std::optional<std::optional<std::string>> given,
                                                  const char* fallback) {
  if (!given) return std::string(fallback);
  return std::move(*given);
}

// A provider class's object: the native embedder built from `config`, the
// model name and the dimensions the getters report.
template <class Object, class Native, class Config>
Object provider_object(std::string model, std::uint64_t dimensions, Config config) {
  Object object;
  object.embedder = std::make_shared<Native>(std::move(config));
  object.model = std::move(model);
  object.dimension_count = dimensions;
  return object;
}

}  // namespace tarnwick::py::embeddings
