#include "tarnwick/aws/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace tarnwick::aws {

namespace {

// A view that may be default-constructed has a null pointer; OpenSSL gets a
// real (empty) buffer instead.
const unsigned char* bytes_of(std::string_view data) {
  static const unsigned char kEmpty[1] = {0};
  return data.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(data.data());
}

}  // namespace

Digest sha256(std::string_view data) {
  Digest digest{};
  SHA256(bytes_of(data), data.size(), digest.data());
  return digest;
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest digest{};
  unsigned int length = 0;
  // A null key pointer means "reuse the previous key" to OpenSSL, so an empty
  // key is passed as an empty buffer.
  HMAC(EVP_sha256(), bytes_of(key), static_cast<int>(key.size()), bytes_of(data), data.size(), digest.data(),
       &length);
  return digest;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text.push_back(kDigits[value >> 4]);
    text.push_back(kDigits[value & 0x0f]);
  }
  return text;
}

std::string hex_lower(const Digest& digest) { return hex_lower(as_bytes(digest)); }

}  // namespace tarnwick::aws
