// Read access to the tokenizer tables linked into the library (the blob of
// table_format.hpp). Views only: everything points into read-only data that
// lives as long as the program. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "table_format.hpp"

namespace tarnwick::tokenizers {

struct SpecialTokenView {
  std::string_view text;
  std::uint32_t rank;
};

struct EncodingTables {
  std::string_view name;
  table_format::SplitRule split_rule;
  // Token of rank r: bytes [bounds[r], bounds[r + 1]) of `bytes`, for
  // r < rank_limit; an empty range is a rank without a mergeable token.
  std::span<const std::uint32_t> bounds;
  const std::uint8_t* bytes;
  std::uint32_t rank_limit;
  std::vector<SpecialTokenView> specials;
};

// The Unicode classes (table_format::CharClass bits) of every code point.
struct ClassTables {
  std::span<const std::uint16_t> stage1;
  std::span<const std::uint8_t> stage2;
};

// The tables of encoding number `index` (the EncodingId order).
// Aborts when the linked blob is malformed: that is a broken build.
EncodingTables encoding_tables(std::size_t index);

const ClassTables& class_tables();

}  // namespace tarnwick::tokenizers
