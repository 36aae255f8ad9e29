/*
 * Turns the linked blob into bounds-checked views. Both public functions read the header first and
 * then follow offsets through at(), which aborts through broken() when a range leaves the blob.
 * Token bytes, bounds and names are not copied, so results point into the blob itself.
 * encoding_tables repeats its work on each call, while class_tables does it once and keeps the
 * result.
 */
#include "embedded_tables.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Defined by the assembler file that includes the generated blob.
extern "C" const unsigned char tarnwick_tokenizer_tables[];
extern "C" const unsigned char tarnwick_tokenizer_tables_end[];

namespace tarnwick::tokenizers {
namespace format = table_format;
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "tarnwick: the linked tokenizer tables are malformed (%s)\n", what);
  std::abort();
}

std::size_t blob_size() {
  return static_cast<std::size_t>(tarnwick_tokenizer_tables_end - tarnwick_tokenizer_tables);
}

// A checked view of `count` values of T at `offset`.
template <typename T>
const T* at(std::uint64_t offset, std::uint64_t count) {
  // Dividing the room left, instead of multiplying count by the element size, cannot overflow, and
  // testing offset first keeps the subtraction from wrapping. With a 100-byte blob, offset 92 and
  // a 4-byte T, two elements pass and three abort.
  if (offset % alignof(T) != 0 || offset > blob_size() || count > (blob_size() - offset) / sizeof(T)) {
    broken("offset out of range");
  }
  return reinterpret_cast<const T*>(tarnwick_tokenizer_tables + offset);
}

const format::Header& header() {
  const format::Header& header = *at<format::Header>(0, 1);
  if (std::memcmp(header.magic, format::kMagic, sizeof header.magic) != 0) broken("bad magic");
  return header;
}

}  // namespace

EncodingTables encoding_tables(std::size_t index) {
  const format::Header& head = header();
  if (index >= head.encoding_count) broken("encoding missing");
  // The header is followed by all rank tables and then the encoding entries, so this offset
  // depends on the number of rank tables.
  const std::uint64_t entries_at = sizeof(format::Header) + head.rank_table_count * sizeof(format::RankTable);
  const format::EncodingEntry& entry = at<format::EncodingEntry>(entries_at, head.encoding_count)[index];
  if (entry.rank_table >= head.rank_table_count) broken("rank table missing");
  const format::RankTable& table = at<format::RankTable>(sizeof(format::Header), head.rank_table_count)[entry.rank_table];
  // An encoding may use just the first ranks of its table, so entries with different limits can
  // name the same table.
  if (entry.rank_limit > table.rank_count) broken("rank limit");

  EncodingTables tables;
  tables.name = std::string_view(entry.name, strnlen(entry.name, sizeof entry.name));
  tables.split_rule = entry.split_rule;
  tables.bounds = std::span(at<std::uint32_t>(table.bounds_offset, std::uint64_t{table.rank_count} + 1),
                            std::size_t{table.rank_count} + 1);
  // Bounds are offsets into the token bytes, so the last one tells how many bytes to check.
  tables.bytes = at<std::uint8_t>(table.bytes_offset, tables.bounds.back());
  tables.rank_limit = entry.rank_limit;
  const format::SpecialToken* specials = at<format::SpecialToken>(entry.specials_offset, entry.special_count);
  for (std::uint32_t special = 0; special < entry.special_count; ++special) {
    const format::SpecialToken& token = specials[special];
    const char* text = reinterpret_cast<const char*>(at<std::uint8_t>(token.text_offset, token.text_size));
    tables.specials.push_back({std::string_view(text, token.text_size), token.rank});
  }
  return tables;
}

const ClassTables& class_tables() {
  static const ClassTables tables = [] {
    const format::Header& head = header();
    ClassTables result;
    result.stage1 = std::span(at<std::uint16_t>(head.stage1_offset, format::kStage1Size), format::kStage1Size);
    const std::size_t stage2_size = std::size_t{head.stage2_block_count} * format::kBlockSize;
    result.stage2 = std::span(at<std::uint8_t>(head.stage2_offset, stage2_size), stage2_size);
    // Checked once here, so each block number in stage1 is known to select a whole block inside
    // stage2.
    for (std::uint16_t block : result.stage1) {
      if (block >= head.stage2_block_count) broken("class block out of range");
    }
    return result;
  }();
  return tables;
}

}  // namespace tarnwick::tokenizers
