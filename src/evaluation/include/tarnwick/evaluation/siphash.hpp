// SipHash-1-3 (one compression round per 8-byte block, three finalisation
// rounds, the standard initial constants): the 64-bit keyed hash CPython
// uses for str and bytes. Fed in pieces, it gives what one pass over the
// concatenated bytes gives. A value type; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::evaluation {

class SipHash13 {
 public:
  explicit SipHash13(const std::array<std::uint8_t, 16>& key) noexcept;

  void update(std::string_view bytes) noexcept;
  // The hash of every byte given so far. The hasher is spent afterwards.
  std::uint64_t finish() noexcept;

 private:
  void compress(std::uint64_t block) noexcept;

  std::uint64_t v0_;
  std::uint64_t v1_;
  std::uint64_t v2_;
  std::uint64_t v3_;
  std::uint64_t tail_ = 0;        // the bytes of an unfinished block, little-endian
  std::size_t tail_length_ = 0;  // how many (0 to 7)
  std::uint64_t length_ = 0;     // bytes given in all
};

}  // namespace tarnwick::evaluation
