#include "tarnwick/postgres/binary_array.hpp"

#include <bit>
#include <limits>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"

namespace tarnwick::postgres {
namespace {

void append_big_endian(std::string& out, std::uint32_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The server takes no element (nor array) longer than this: a larger one
// would not fit its length field.
constexpr std::size_t kMaxBytes = std::numeric_limits<std::int32_t>::max();

}  // namespace

BinaryArray::BinaryArray(Oid element_type) : element_type_(element_type) {}

void BinaryArray::add(std::string_view element) {
  if (element.size() > kMaxBytes) throw core::Error::invalid_input("an array element is too large for Postgres");
  append_big_endian(elements_, static_cast<std::uint32_t>(element.size()), 4);
  elements_.append(element);
  ++count_;
}

PgParam BinaryArray::take(Oid array_type) {
  std::string bytes;
  bytes.reserve(20 + elements_.size());
  // Dimensions (an empty array has none), a has-nulls flag, the element type.
  append_big_endian(bytes, count_ == 0 ? 0 : 1, 4);
  append_big_endian(bytes, 0, 4);
  append_big_endian(bytes, element_type_, 4);
  if (count_ > 0) {
    append_big_endian(bytes, static_cast<std::uint32_t>(count_), 4);
    append_big_endian(bytes, 1, 4);  // the lower bound, as array literals have it
  }
  bytes.append(elements_);
  elements_.clear();
  count_ = 0;
  return PgParam{std::move(bytes), array_type, true};
}

std::string jsonb_element(std::string_view json_text) {
  std::string element;
  element.reserve(1 + json_text.size());
  element.push_back('\1');
  element.append(json_text);
  return element;
}

std::string float4_vector_element(std::span<const float> components) {
  if (components.size() > std::numeric_limits<std::uint16_t>::max()) {
    throw core::Error::invalid_input(fmt::format("a vector of {} components is too long for pgvector", components.size()));
  }
  std::string element;
  element.reserve(4 + 4 * components.size());
  append_big_endian(element, static_cast<std::uint32_t>(components.size()), 2);
  append_big_endian(element, 0, 2);
  for (const float component : components) append_big_endian(element, std::bit_cast<std::uint32_t>(component), 4);
  return element;
}

}  // namespace tarnwick::postgres
