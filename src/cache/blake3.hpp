// BLAKE3, the standard unkeyed hash with its default 32-byte output: the
// digest behind every cache key. Portable code: the keys hash a few hundred
// bytes per call, where the compression function's speed is not the cost.
//
// A Blake3 hasher is a value owned by one thread at a time; the free function
// is pure and may run on any thread at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::cache {

namespace blake3_internal {
struct Output;
}  // namespace blake3_internal

using Blake3Digest = std::array<std::uint8_t, 32>;

// Incremental hashing: update() any number of times with any split of the
// input, then finalize() once; the digest does not depend on the split.
class Blake3 {
 public:
  Blake3() noexcept;

  void update(const void* data, std::size_t length) noexcept;
  void update(std::string_view bytes) noexcept { update(bytes.data(), bytes.size()); }

  // The digest of everything fed so far. The hasher stays usable: more
  // input may follow and finalize again.
  Blake3Digest finalize() const noexcept;

 private:
  static constexpr std::size_t kBlockBytes = 64;
  static constexpr std::size_t kChunkBytes = 1024;
  // A tree of 2^54 chunks holds 2^64 bytes: the stack never needs more.
  static constexpr std::size_t kMaxDepth = 54;

  using Words = std::array<std::uint32_t, 8>;

  // The chunk being filled: its chaining value so far, the pending block
  // (kept back until more input shows it is not the chunk's last) and the
  // number of blocks already compressed into the chaining value.
  struct ChunkState {
    Words chaining_value;
    std::uint64_t chunk_counter = 0;
    std::uint8_t block[kBlockBytes] = {};
    std::uint8_t block_length = 0;
    std::uint8_t blocks_compressed = 0;

    std::size_t length() const noexcept { return kBlockBytes * blocks_compressed + block_length; }
    std::uint32_t start_flag() const noexcept;
    void update(const std::uint8_t* data, std::size_t length) noexcept;
  };

  // The compression that closes the current chunk, not yet run.
  blake3_internal::Output chunk_output() const noexcept;
  void push_chunk_chaining_value(Words chaining_value, std::uint64_t total_chunks) noexcept;

  ChunkState chunk_;
  Words cv_stack_[kMaxDepth];
  std::size_t cv_stack_length_ = 0;
};

// The 32-byte digest of `bytes`.
Blake3Digest blake3(std::string_view bytes) noexcept;

// The digest as 64 lowercase hexadecimal characters, first byte first.
std::string to_hex(const Blake3Digest& digest);

}  // namespace tarnwick::cache
