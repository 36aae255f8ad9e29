#include "tarnwick/core/embeddings.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tarnwick/core/contract_call.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::core {

float embedding_value(double value, std::string_view context) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two: rounding to
  // nearest gives the largest float below it and infinity from there on.
  constexpr double kOverflow = kLargest + 0x1p103;
  const double magnitude = std::fabs(value);
  // Converting a double outside the float range has no defined result, so
  // the values that round down to the largest float are given it here.
  if (magnitude <= kLargest) return static_cast<float>(value);
  if (magnitude < kOverflow) return value < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
  throw Error::provider(fmt::format("{}: value {} is beyond the range of a 32-bit float", context, value));
}

Embedding Embeddings::embed_query(std::string_view text) {
  return contract_call([&] { return do_embed_query(text); });
}

std::vector<Embedding> Embeddings::embed_documents(std::span<const std::string> texts) {
  return contract_call([&] { return do_embed_documents(texts); });
}

}  // namespace tarnwick::core
