// BLAKE3, the standard unkeyed hash with its default 32-byte output: the
// digest behind every cache key (a stored format: the digest of a given input
// never changes). The official C implementation does the hashing, with its
// SIMD kernels (SSE4.1, AVX2, AVX-512 on x86-64) chosen at run time; this
// header keeps its declarations out of the rest of the component.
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
  // The C implementation's hasher (blake3_hasher), in place; blake3.cpp
  // checks that it fits. Most of it is the stack of subtree chaining values,
  // untouched by short inputs.
  alignas(8) unsigned char state_[1912];
};

// The 32-byte digest of `bytes`.
Blake3Digest blake3(std::string_view bytes) noexcept;

// The digest as 64 lowercase hexadecimal characters, first byte first.
std::string to_hex(const Blake3Digest& digest);

}  // namespace tarnwick::cache
