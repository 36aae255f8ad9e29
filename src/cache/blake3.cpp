/*
 * Forwards the Blake3 class to the C library, whose hasher lives inside the object's own byte
 * array, so hashing through it needs no allocation here.
 */
#include "blake3.hpp"

#include <blake3.h>

namespace tarnwick::cache {
namespace {

// The casts below treat state_ as a blake3_hasher. If a library update enlarged that struct, its
// functions would write past the object; this stops the build instead.
static_assert(sizeof(blake3_hasher) <= sizeof(Blake3) && alignof(blake3_hasher) <= 8,
              "the C hasher no longer fits the room Blake3 keeps for it");
static_assert(BLAKE3_OUT_LEN == std::tuple_size_v<Blake3Digest>);

}  // namespace

Blake3::Blake3() noexcept { blake3_hasher_init(reinterpret_cast<blake3_hasher*>(state_)); }

void Blake3::update(const void* data, std::size_t length) noexcept {
  blake3_hasher_update(reinterpret_cast<blake3_hasher*>(state_), data, length);
}

Blake3Digest Blake3::finalize() const noexcept {
  Blake3Digest digest;
  blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_), digest.data(), digest.size());
  return digest;
}

Blake3Digest blake3(std::string_view bytes) noexcept {
  Blake3 hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::string to_hex(const Blake3Digest& digest) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * digest.size(), '\0');
  for (std::size_t byte_idx = 0; byte_idx < digest.size(); ++byte_idx) {
    // High half first: the byte 0x3F becomes "3f".
    hex[2 * byte_idx] = kHex[digest[byte_idx] >> 4];
    hex[2 * byte_idx + 1] = kHex[digest[byte_idx] & 0xF];
  }
  return hex;
}

}  // namespace tarnwick::cache
