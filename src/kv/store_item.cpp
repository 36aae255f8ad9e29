/*
 * Builds a store item from its parts and derives from its JSON value the float vector used for
 * scoring. Construction only moves the parts in; the JSON is parsed on the first call to vector(),
 * and later calls return the cached result.
 */
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

#include "tarnwick/core/nearest_float.hpp"
#include "tarnwick/kv/store.hpp"
#include "tarnwick/vectors/vector_blocks.hpp"

namespace tarnwick::kv {

namespace {

// The "_emb" member's numbers as 32-bit floats (integers by value, doubles
// to the nearest float). Anything but an array of numbers is not scorable.
ItemVector read_item_vector(const core::Json& value) {
  ItemVector vector;
  if (!value.is_object()) return vector;
  const auto member = value.find("_emb");
  if (member == value.end() || !member->is_array()) return vector;
  vector.components.reserve(member->size());
  for (const core::Json& element : *member) {
    // Must come before the signed test, which also accepts unsigned numbers: 2^63 read as int64
    // would turn negative.
    if (element.is_number_unsigned()) {
      vector.components.push_back(static_cast<float>(element.get<std::uint64_t>()));
    } else if (element.is_number_integer()) {
      vector.components.push_back(static_cast<float>(element.get<std::int64_t>()));
    } else if (element.is_number_float()) {
      vector.components.push_back(core::nearest_float(element.get<double>()));
    } else {
      // One non-number spoils the whole array: [1, "a"] gives an empty vector, not the 1 already
      // read.
      return ItemVector{};
    }
  }
  vector.squares = vectors::squared_norm(vector.components);
  // Reached by an empty array too, which therefore counts as scorable with no components.
  vector.is_scorable = true;
  return vector;
}

}  // namespace

StoreItem::StoreItem(Namespace namespace_path, std::string key, core::Json value,
                     std::optional<std::uint64_t> expires_at_ms, std::uint64_t created_at_ms,
                     std::uint64_t updated_at_ms)
    : namespace_path_(std::move(namespace_path)),
      key_(std::move(key)),
      value_(std::move(value)),
      expires_at_ms_(expires_at_ms),
      created_at_ms_(created_at_ms),
      updated_at_ms_(updated_at_ms) {}

const ItemVector& StoreItem::vector() const {
  // Concurrent first callers wait for a single parse; if it throws, the next call tries again.
  std::call_once(vector_once_, [this] { vector_ = read_item_vector(*value_); });
  return vector_;
}

}  // namespace tarnwick::kv
