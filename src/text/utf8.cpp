// Checking UTF-8 sixteen bytes at a time by table lookups on the high and low
// nibbles of each byte and its predecessor (the method of Keiser and Lemire,
// "Validating UTF-8 In Less Than One Instruction Per Byte", 2021): each of
// the three lookups marks which error classes a byte pair could belong to,
// and a pair is malformed when all three agree on one. Three- and four-byte
// sequences are checked by where continuation bytes must and may appear.
// AVX2 takes thirty-two bytes at a time; processors without SSSE3 use the
// scalar decoder. The block check is written once (utf8_blocks-inl.hpp) and
// compiled for each instruction set over that set's vector operations.
#include "tarnwick/text/utf8.hpp"

#include "utf8_kernels.hpp"

#include "tarnwick/cpu/features.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARNWICK_UTF8_VECTOR 1
#endif

namespace tarnwick::text::utf8_internal {

bool is_valid_utf8_scalar(const unsigned char* p, const unsigned char* end) {
  const std::string_view bytes(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Unit unit = read_utf8_unit(bytes, at);
    if (!unit.is_valid) return false;
    at += unit.length;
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

}  // namespace

namespace ssse3 {
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif

using Vec = __m128i;
constexpr std::ptrdiff_t kWidth = 16;

inline Vec load(const unsigned char* bytes) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)); }
inline Vec table(const std::uint8_t* entries) { return _mm_load_si128(reinterpret_cast<const __m128i*>(entries)); }
inline Vec incomplete_limits() { return table(kIncompleteLimits + 16); }
inline Vec zero() { return _mm_setzero_si128(); }
inline Vec splat(std::uint8_t value) { return _mm_set1_epi8(static_cast<char>(value)); }
inline Vec bit_or(Vec left, Vec right) { return _mm_or_si128(left, right); }
inline Vec bit_and(Vec left, Vec right) { return _mm_and_si128(left, right); }
inline Vec bit_xor(Vec left, Vec right) { return _mm_xor_si128(left, right); }
inline Vec lookup(Vec entries, Vec nibbles) { return _mm_shuffle_epi8(entries, nibbles); }
inline Vec high_nibbles(Vec bytes) { return _mm_and_si128(_mm_srli_epi16(bytes, 4), splat(0x0F)); }
inline Vec saturating_sub(Vec left, Vec right) { return _mm_subs_epu8(left, right); }
// The block before, as the byte shifts below take it.
inline Vec carried(Vec previous, Vec /*input*/) { return previous; }
template <int kBack>
inline Vec preceding(Vec input, Vec carried_block) {
  return _mm_alignr_epi8(input, carried_block, 16 - kBack);
}
inline bool is_ascii(Vec bytes) { return _mm_movemask_epi8(bytes) == 0; }
inline bool is_zero(Vec bytes) { return _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero())) == 0xFFFF; }

#include "utf8_blocks-inl.hpp"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace ssse3

namespace avx2 {
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

using Vec = __m256i;
constexpr std::ptrdiff_t kWidth = 32;

inline Vec load(const unsigned char* bytes) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)); }
// The byte shuffle works per 128-bit lane: each table fills both lanes.
inline Vec table(const std::uint8_t* entries) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(entries)));
}
inline Vec incomplete_limits() { return _mm256_load_si256(reinterpret_cast<const __m256i*>(kIncompleteLimits)); }
inline Vec zero() { return _mm256_setzero_si256(); }
inline Vec splat(std::uint8_t value) { return _mm256_set1_epi8(static_cast<char>(value)); }
inline Vec bit_or(Vec left, Vec right) { return _mm256_or_si256(left, right); }
inline Vec bit_and(Vec left, Vec right) { return _mm256_and_si256(left, right); }
inline Vec bit_xor(Vec left, Vec right) { return _mm256_xor_si256(left, right); }
inline Vec lookup(Vec entries, Vec nibbles) { return _mm256_shuffle_epi8(entries, nibbles); }
inline Vec high_nibbles(Vec bytes) { return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), splat(0x0F)); }
inline Vec saturating_sub(Vec left, Vec right) { return _mm256_subs_epu8(left, right); }
// The byte shifts work per lane too: the bytes before a block's upper lane
// are its lower lane, those before its lower lane the previous block's upper.
inline Vec carried(Vec previous, Vec input) { return _mm256_permute2x128_si256(previous, input, 0x21); }
template <int kBack>
inline Vec preceding(Vec input, Vec carried_block) {
  return _mm256_alignr_epi8(input, carried_block, 16 - kBack);
}
inline bool is_ascii(Vec bytes) { return _mm256_movemask_epi8(bytes) == 0; }
inline bool is_zero(Vec bytes) { return _mm256_testz_si256(bytes, bytes) != 0; }

#include "utf8_blocks-inl.hpp"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace avx2

bool is_valid_utf8_ssse3(const unsigned char* p, const unsigned char* end) { return ssse3::is_valid_blocks(p, end); }
bool is_valid_utf8_avx2(const unsigned char* p, const unsigned char* end) { return avx2::is_valid_blocks(p, end); }

#endif

}  // namespace tarnwick::text::utf8_internal

namespace tarnwick::text {

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
#if defined(TARNWICK_UTF8_VECTOR)
  static const int level = cpu::features().avx2 ? 2 : cpu::features().ssse3 ? 1 : 0;
  if (level == 2) return utf8_internal::is_valid_utf8_avx2(begin, end);
  if (level == 1) return utf8_internal::is_valid_utf8_ssse3(begin, end);
#endif
  return utf8_internal::is_valid_utf8_scalar(begin, end);
}

}  // namespace tarnwick::text
