/*
 * Computes the 64-bit SipHash-1-3 of a byte stream, with one round per eight-byte block and three
 * at the end. Input may arrive in pieces of any size, since leftover bytes wait in the tail for
 * the next update. Finishing changes the state, so it comes last and once.
 */
#include "tarnwick/evaluation/siphash.hpp"

#include <bit>

namespace tarnwick::evaluation {
namespace {

std::uint64_t load_little_endian(const std::uint8_t* bytes) noexcept {
  std::uint64_t value = 0;
  // Goes from byte 7 down so that byte 0 ends up lowest, whatever the processor's byte order.
  for (int index = 7; index >= 0; --index) value = (value << 8) | bytes[index];
  return value;
}

void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHash13::SipHash13(const std::array<std::uint8_t, 16>& key) noexcept {
  const std::uint64_t k0 = load_little_endian(key.data());
  const std::uint64_t k1 = load_little_endian(key.data() + 8);
  v0_ = k0 ^ 0x736f6d6570736575ULL;
  v1_ = k1 ^ 0x646f72616e646f6dULL;
  v2_ = k0 ^ 0x6c7967656e657261ULL;
  v3_ = k1 ^ 0x7465646279746573ULL;
}

void SipHash13::compress(std::uint64_t block) noexcept {
  v3_ ^= block;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

void SipHash13::update(std::string_view bytes) noexcept {
  length_ += bytes.size();
  const auto* at = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* const end = at + bytes.size();
  // Fill the unfinished block first.
  while (tail_length_ > 0 && at < end) {
    tail_ |= std::uint64_t{*at++} << (8 * tail_length_);
    if (++tail_length_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_length_ = 0;
    }
  }
  for (; end - at >= 8; at += 8) compress(load_little_endian(at));
  for (; at < end; ++at) tail_ |= std::uint64_t{*at} << (8 * tail_length_++);
}

std::uint64_t SipHash13::finish() noexcept {
  // The tail holds at most seven bytes, leaving the top byte free for the length modulo 256: 300
  // bytes put 44 there.
  compress(tail_ | (length_ << 56));
  v2_ ^= 0xff;
  for (int index = 0; index < 3; ++index) round(v0_, v1_, v2_, v3_);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

}  // namespace tarnwick::evaluation
