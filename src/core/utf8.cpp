// Checking UTF-8 sixteen bytes at a time by table lookups on the high and low
// nibbles of each byte and its predecessor (the method of Keiser and Lemire,
// "Validating UTF-8 In Less Than One Instruction Per Byte", 2021): each of
// the three lookups marks which error classes a byte pair could belong to,
// and a pair is malformed when all three agree on one. Three- and four-byte
// sequences are checked by where continuation bytes must and may appear.
// AVX2 takes thirty-two bytes at a time; processors without SSSE3 use the
// scalar decoder.
#include "tarnwick/core/utf8.hpp"

#include "utf8_kernels.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARNWICK_UTF8_VECTOR 1
#endif

namespace tarnwick::core::utf8_internal {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0u) == 0x80u; }

}  // namespace

bool is_valid_utf8_scalar(const unsigned char* p, const unsigned char* end) {
  while (p != end) {
    const unsigned lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    const std::size_t available = static_cast<std::size_t>(end - p);
    if (lead >= 0xC2 && lead <= 0xDF) {
      if (available < 2 || !is_continuation(p[1])) return false;
      p += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned high = lead == 0xED ? 0x9F : 0xBF;
      if (available < 3 || p[1] < low || p[1] > high || !is_continuation(p[2])) return false;
      p += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
      if (available < 4 || p[1] < low || p[1] > high || !is_continuation(p[2]) || !is_continuation(p[3])) {
        return false;
      }
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

#if defined(TARNWICK_UTF8_VECTOR)
namespace {

// Error classes of a byte pair (first byte, second byte).
constexpr std::uint8_t kTooShort = 1 << 0;      // lead followed by ASCII or another lead
constexpr std::uint8_t kTooLong = 1 << 1;       // ASCII followed by a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0 followed by 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;      // F4 followed by 90..BF, or F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;     // ED followed by A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0 or C1 as a lead
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF followed by 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 followed by 80..8F
constexpr std::uint8_t kTwoContinuations = 1 << 7;
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoContinuations;

constexpr std::uint8_t kLargeLead = kCarry | kTooLarge | kTooLarge1000;

// Indexed by the high nibble of the first byte.
alignas(16) constexpr std::uint8_t kFirstHighTable[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoContinuations, kTwoContinuations, kTwoContinuations, kTwoContinuations,
    kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
// Indexed by the low nibble of the first byte.
alignas(16) constexpr std::uint8_t kFirstLowTable[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
    kCarry | kTooLarge, kLargeLead, kLargeLead, kLargeLead, kLargeLead, kLargeLead, kLargeLead, kLargeLead,
    kLargeLead, kLargeLead | kSurrogate, kLargeLead, kLargeLead};
// Indexed by the high nibble of the second byte.
alignas(16) constexpr std::uint8_t kSecondHighTable[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort};
// Subtracted (saturating) from a block's bytes: what remains marks a last
// byte that starts a sequence needing more bytes than the block has.
alignas(32) constexpr std::uint8_t kIncompleteLimits[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};

constexpr char c(std::uint8_t value) { return static_cast<char>(value); }

__attribute__((target("ssse3"))) inline __m128i load16(const std::uint8_t* bytes) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

__attribute__((target("ssse3"))) inline __m128i high_nibbles(__m128i bytes) {
  return _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
}

__attribute__((target("avx2"))) inline __m256i high_nibbles_avx2(__m256i bytes) {
  return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
}

}  // namespace

__attribute__((target("ssse3"))) bool is_valid_utf8_ssse3(const unsigned char* p, const unsigned char* end) {
  const __m128i first_high_table = load16(kFirstHighTable);
  const __m128i first_low_table = load16(kFirstLowTable);
  const __m128i second_high_table = load16(kSecondHighTable);
  const __m128i incomplete_limits = load16(kIncompleteLimits + 16);
  const __m128i low_nibble_mask = _mm_set1_epi8(0x0F);

  __m128i error = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  __m128i previous_incomplete = _mm_setzero_si128();
  // Checks one block against the block before it.
  const auto* block = p;
  unsigned char tail[16] = {};
  for (;;) {
    const bool is_tail = end - block < 16;
    if (is_tail) {
      // The tail, padded with ASCII zeros, which also end any open sequence.
      // An empty input may come as a null pointer, which memcpy must not see.
      if (end != block) std::memcpy(tail, block, static_cast<std::size_t>(end - block));
      block = tail;
    }
    __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    if (_mm_movemask_epi8(input) == 0) {
      error = _mm_or_si128(error, previous_incomplete);
      previous_incomplete = _mm_setzero_si128();
    } else {
      __m128i previous1 = _mm_alignr_epi8(input, previous, 15);
      __m128i special = _mm_and_si128(
          _mm_and_si128(_mm_shuffle_epi8(first_high_table, high_nibbles(previous1)),
                        _mm_shuffle_epi8(first_low_table, _mm_and_si128(previous1, low_nibble_mask))),
          _mm_shuffle_epi8(second_high_table, high_nibbles(input)));
      __m128i previous2 = _mm_alignr_epi8(input, previous, 14);
      __m128i previous3 = _mm_alignr_epi8(input, previous, 13);
      __m128i is_third = _mm_subs_epu8(previous2, _mm_set1_epi8(c(0xE0 - 0x80)));
      __m128i is_fourth = _mm_subs_epu8(previous3, _mm_set1_epi8(c(0xF0 - 0x80)));
      __m128i must_continue = _mm_and_si128(_mm_or_si128(is_third, is_fourth), _mm_set1_epi8(c(0x80)));
      error = _mm_or_si128(error, _mm_xor_si128(must_continue, special));
      previous_incomplete = _mm_subs_epu8(input, incomplete_limits);
    }
    previous = input;
    if (is_tail) break;
    block += 16;
  }
  error = _mm_or_si128(error, previous_incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

// The same check thirty-two bytes at a time; the bytes before a block come
// from the previous block through a lane permutation.
__attribute__((target("avx2"))) bool is_valid_utf8_avx2(const unsigned char* p, const unsigned char* end) {
  // The byte shuffle works per 128-bit lane: each table fills both lanes.
  const __m256i first_high_table = _mm256_broadcastsi128_si256(load16(kFirstHighTable));
  const __m256i first_low_table = _mm256_broadcastsi128_si256(load16(kFirstLowTable));
  const __m256i second_high_table = _mm256_broadcastsi128_si256(load16(kSecondHighTable));
  const __m256i incomplete_limits = _mm256_load_si256(reinterpret_cast<const __m256i*>(kIncompleteLimits));
  const __m256i low_nibble_mask = _mm256_set1_epi8(0x0F);

  __m256i error = _mm256_setzero_si256();
  __m256i previous = _mm256_setzero_si256();
  __m256i previous_incomplete = _mm256_setzero_si256();
  const auto* block = p;
  unsigned char tail[32] = {};
  for (;;) {
    const bool is_tail = end - block < 32;
    if (is_tail) {
      // An empty input may come as a null pointer, which memcpy must not see.
      if (end != block) std::memcpy(tail, block, static_cast<std::size_t>(end - block));
      block = tail;
    }
    __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    if (_mm256_movemask_epi8(input) == 0) {
      error = _mm256_or_si256(error, previous_incomplete);
      previous_incomplete = _mm256_setzero_si256();
    } else {
      __m256i before = _mm256_permute2x128_si256(previous, input, 0x21);
      __m256i previous1 = _mm256_alignr_epi8(input, before, 15);
      __m256i special = _mm256_and_si256(
          _mm256_and_si256(_mm256_shuffle_epi8(first_high_table, high_nibbles_avx2(previous1)),
                           _mm256_shuffle_epi8(first_low_table, _mm256_and_si256(previous1, low_nibble_mask))),
          _mm256_shuffle_epi8(second_high_table, high_nibbles_avx2(input)));
      __m256i previous2 = _mm256_alignr_epi8(input, before, 14);
      __m256i previous3 = _mm256_alignr_epi8(input, before, 13);
      __m256i is_third = _mm256_subs_epu8(previous2, _mm256_set1_epi8(c(0xE0 - 0x80)));
      __m256i is_fourth = _mm256_subs_epu8(previous3, _mm256_set1_epi8(c(0xF0 - 0x80)));
      __m256i must_continue = _mm256_and_si256(_mm256_or_si256(is_third, is_fourth), _mm256_set1_epi8(c(0x80)));
      error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, special));
      previous_incomplete = _mm256_subs_epu8(input, incomplete_limits);
    }
    previous = input;
    if (is_tail) break;
    block += 32;
  }
  error = _mm256_or_si256(error, previous_incomplete);
  return _mm256_testz_si256(error, error) != 0;
}

#endif

}  // namespace tarnwick::core::utf8_internal

namespace tarnwick::core {

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
#if defined(TARNWICK_UTF8_VECTOR)
  static const int level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return 2;
    return __builtin_cpu_supports("ssse3") ? 1 : 0;
  }();
  if (level == 2) return utf8_internal::is_valid_utf8_avx2(begin, end);
  if (level == 1) return utf8_internal::is_valid_utf8_ssse3(begin, end);
#endif
  return utf8_internal::is_valid_utf8_scalar(begin, end);
}

}  // namespace tarnwick::core

namespace tarnwick::core {

DecodedCodePoint decode_utf8_at(std::string_view bytes, std::size_t at) noexcept {
  constexpr DecodedCodePoint kMalformed{0xFFFD, 1};
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t smallest = 0;  // below it, the sequence is an overlong form
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, smallest = 0x10000;
  } else {
    return kMalformed;
  }
  if (bytes.size() - at < length) return kMalformed;
  char32_t value = lead & (0x7Fu >> length);
  for (std::size_t byte_idx = 1; byte_idx < length; ++byte_idx) {
    const auto continuation = static_cast<unsigned char>(bytes[at + byte_idx]);
    if ((continuation & 0xC0u) != 0x80u) return kMalformed;
    value = (value << 6) | (continuation & 0x3Fu);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kMalformed;
  return {value, length};
}

}  // namespace tarnwick::core
