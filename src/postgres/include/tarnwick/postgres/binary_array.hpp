// A one-dimensional array parameter in Postgres's binary form, the one the
// server's array_recv reads: each element goes with its length and in its
// type's own binary form, so that neither side quotes, escapes or scans the
// elements as an array literal makes both do, and numbers go as their bits
// rather than as digits the server parses again.
//
//   BinaryArray ids(kTextOid);
//   ids.add("a");
//   PgParam param = ids.take(kTextArrayOid);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/postgres/pg_connection.hpp"

namespace tarnwick::postgres {

inline constexpr Oid kJsonbOid = 3802;

class BinaryArray {
 public:
  explicit BinaryArray(Oid element_type);
  // One element, already in its type's binary form (a text's bytes as they
  // are; see jsonb_element and float4_vector_element for two others).
  void add(std::string_view element);
  // The parameter, of type `array_type` (0: the type the statement gives it,
  // whose elements must be of `element_type`). Leaves the array empty.
  PgParam take(Oid array_type = 0);

 private:
  std::string elements_;
  std::int32_t count_ = 0;
  Oid element_type_;
};

// A jsonb value's binary form: its format version, then its JSON text.
std::string jsonb_element(std::string_view json_text);
// A vector of float4 components in the binary form of pgvector's `vector`
// (its vector_recv): the dimension and a reserved zero as 16-bit integers,
// then each component's bits; all big-endian.
std::string float4_vector_element(std::span<const float> components);

}  // namespace tarnwick::postgres
