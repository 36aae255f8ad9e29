// The layout of the embedded tokenizer tables: one read-only blob written at
// build time by tables/make_tables.cpp and linked into the library. Shared by
// the writer and the reader, so both sides agree on every offset.
//
// All integers are host-endian (the blob is made and used on the same kind of
// machine) and every structure starts on a 4-byte boundary. Offsets count
// bytes from the start of the blob.
#pragma once

#include <cstdint>

namespace tarnwick::tokenizers::table_format {

inline constexpr char kMagic[8] = {'T', 'W', 'K', 'B', 'P', 'E', '0', '4'};

// Number of code points covered by one block of the two-stage class table.
inline constexpr std::uint32_t kBlockBits = 8;
inline constexpr std::uint32_t kBlockSize = 1u << kBlockBits;
inline constexpr std::uint32_t kCodePointLimit = 0x110000;
inline constexpr std::uint32_t kStage1Size = kCodePointLimit >> kBlockBits;

// The rule by which an encoding cuts text into pieces before merging.
enum class SplitRule : std::uint32_t {
  kGpt2 = 0,    // r50k_base, p50k_base, p50k_edit
  kCl100k = 1,  // cl100k_base
  kO200k = 2,   // o200k_base
};

// Unicode properties of one code point, as bits. The sets mirror the classes
// the split rules are written in.
enum CharClass : std::uint8_t {
  kLetter = 1,        // general category L (Lu, Ll, Lt, Lm, Lo)
  kNumber = 2,        // general category N (Nd, Nl, No)
  kWhiteSpace = 4,    // the White_Space property
  kUpperLike = 8,     // Lu, Lt, Lm, Lo or M (o200k's leading letter set)
  kLowerLike = 16,    // Ll, Lm, Lo or M (o200k's trailing letter set)
};

struct Header {
  char magic[8];
  std::uint32_t rank_table_count;
  std::uint32_t encoding_count;
  std::uint32_t stage1_offset;  // kStage1Size uint16 block numbers
  std::uint32_t stage2_offset;  // stage2_block_count blocks of kBlockSize class bytes
  std::uint32_t stage2_block_count;
  std::uint32_t reserved;
};

// One mergeable-token table, indexed by rank: the token of rank r has the
// bytes [bounds[r], bounds[r + 1]) of the byte area; a rank without a
// mergeable token (a gap kept for a special token) has no bytes.
struct RankTable {
  std::uint32_t rank_count;     // one past the highest rank
  std::uint32_t bounds_offset;  // rank_count + 1 uint32, relative to bytes_offset
  std::uint32_t bytes_offset;
  std::uint32_t reserved;
};

// Encodings whose tokens are the same or a rank-prefix of another's share
// that table and use its ranks below rank_limit.
struct EncodingEntry {
  char name[16];  // NUL-padded
  std::uint32_t rank_table;
  std::uint32_t rank_limit;
  SplitRule split_rule;
  std::uint32_t special_count;
  std::uint32_t specials_offset;  // special_count SpecialToken
};

struct SpecialToken {
  std::uint32_t text_offset;
  std::uint32_t text_size;
  std::uint32_t rank;
  std::uint32_t reserved;
};

}  // namespace tarnwick::tokenizers::table_format
