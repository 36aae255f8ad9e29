#include "blake3.hpp"

#include <string>

#include <gtest/gtest.h>

#include "oracle.hpp"

namespace tarnwick::cache {
namespace {

// Bytes 0, 1, ..., 250, 0, 1, ...: no block repeats its neighbour, so a
// misplaced block or chunk changes the digest.
std::string patterned(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t byte_idx = 0; byte_idx < length; ++byte_idx) bytes[byte_idx] = static_cast<char>(byte_idx % 251);
  return bytes;
}

// Lengths on both sides of every block, chunk and tree boundary: one block,
// one chunk, two chunks (the first parent), three and four chunks (an uneven
// tree, then a complete one), the widths the SIMD kernels hash at once (4, 8
// and 16 chunks) with a ragged tail, and deep trees, one of them uneven.
constexpr std::size_t kLengths[] = {0,         1,         63,        64,        65,        127,     128,
                                    1023,      1024,      1025,      2047,      2048,      2049,    3072,
                                    3073,      4096,      4097,      8192 - 1,  8192 + 1,  8193,    16384 - 1,
                                    16384,     16384 + 1, 17 * 1024 + 63, 31 * 1024 + 65, 33 * 1024, 1 << 20,
                                    (1 << 20) + 5 * 1024 + 3};

TEST(Blake3, MatchesB3sumAcrossBlockChunkAndTreeBoundaries) {
  testing::TempDir dir;
  for (std::size_t length : kLengths) {
    const std::string input = patterned(length);
    const std::string path = dir.file("input-" + std::to_string(length));
    testing::write_file(path, input);
    EXPECT_EQ(to_hex(blake3(input)), testing::b3sum_file(path)) << "length " << length;
  }
}

TEST(Blake3, EmptyInputHasThePublishedDigest) {
  EXPECT_EQ(to_hex(blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, DigestDoesNotDependOnHowTheInputIsSplit) {
  // Long enough that whole 16-chunk batches go through the wide kernels
  // between pieces that leave a chunk half filled.
  const std::string input = patterned(70000);
  const std::string whole = to_hex(blake3(input));
  for (std::size_t piece : {1, 7, 63, 64, 65, 1023, 1024, 1025, 4999, 16385, 69999}) {
    Blake3 hasher;
    for (std::size_t at = 0; at < input.size(); at += piece) hasher.update(std::string_view(input).substr(at, piece));
    EXPECT_EQ(to_hex(hasher.finalize()), whole) << "pieces of " << piece;
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  Blake3 hasher;
  hasher.update("ab");
  const std::string first = to_hex(hasher.finalize());
  EXPECT_EQ(first, to_hex(hasher.finalize()));
  hasher.update("c");
  EXPECT_EQ(to_hex(hasher.finalize()), to_hex(blake3("abc")));
}

}  // namespace
}  // namespace tarnwick::cache
