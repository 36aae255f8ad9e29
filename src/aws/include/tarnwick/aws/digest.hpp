// The digests of AWS request signing: SHA-256 and HMAC-SHA256 from OpenSSL,
// and the lower-case hexadecimal form signatures are written in.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::aws {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `data`, over the whole input at once.
Digest sha256(std::string_view data);

// HMAC over SHA-256; `key` is the first argument, as in the signing-key chain.
Digest hmac_sha256(std::string_view key, std::string_view data);

// Two lower-case hexadecimal digits per byte, no separator.
std::string hex_lower(std::string_view bytes);
std::string hex_lower(const Digest& digest);

// The digest's bytes as a string, to feed it as the key of the next HMAC.
inline std::string_view as_bytes(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace tarnwick::aws
