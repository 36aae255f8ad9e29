/*
 * Converts UUIDs between text and bytes and derives name-based ones with SHA-1. Parsing picks the
 * written form by its length, removes any wrapper and decodes the digits in one shared helper;
 * failure is an empty optional, not an exception. The text written is lower-case and hyphenated, a
 * form the parser reads back to the same bytes.
 */
#include "tarnwick/retrieval/uuid.hpp"

#include <openssl/evp.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::retrieval {
namespace {

// 32 digits, with hyphens exactly where the hyphenated form has them when
// `is_hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool is_hyphenated) {
  // The exact length is what keeps the reads of char_idx + 1 and the writes to `uuid` in bounds:
  // both forms leave 32 digits, two for each of 16 bytes.
  if (text.size() != (is_hyphenated ? 36u : 32u)) return std::nullopt;
  Uuid uuid{};
  std::size_t byte_idx = 0;
  for (std::size_t char_idx = 0; char_idx < text.size();) {
    // The digit runs between hyphens are 8, 4, 4, 4 and 12 long, all even, so a pair never
    // straddles a hyphen.
    if (is_hyphenated && (char_idx == 8 || char_idx == 13 || char_idx == 18 || char_idx == 23)) {
      if (text[char_idx] != '-') return std::nullopt;
      ++char_idx;
      continue;
    }
    const int high = text::hex_digit_value(text[char_idx]);
    const int low = text::hex_digit_value(text[char_idx + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The digits '9' and 'f' give 9 << 4 | 15, which is 0x9f.
    uuid[byte_idx++] = static_cast<std::uint8_t>(high << 4 | low);
    char_idx += 2;
  }
  return uuid;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  // Braces are accepted only around the hyphenated form: 36 characters plus 2.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_digits(text.substr(1, 36), true);
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36) {
    for (std::size_t index = 0; index < kUrn.size(); ++index) {
      // The prefix matches in either case, so "URN:UUID:" is accepted too; adding 32 lowers an
      // ASCII capital.
      const char lower = (text[index] >= 'A' && text[index] <= 'Z') ? static_cast<char>(text[index] + 32) : text[index];
      if (lower != kUrn[index]) return std::nullopt;
    }
    return parse_digits(text.substr(kUrn.size()), true);
  }
  return std::nullopt;
}

std::string uuid_text(const Uuid& uuid) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t index = 0; index < uuid.size(); ++index) {
    // Hyphens before bytes 4, 6, 8 and 10 land at characters 8, 13, 18 and 23, where parse_digits
    // expects them.
    if (index == 4 || index == 6 || index == 8 || index == 10) text.push_back('-');
    text.push_back(kDigits[uuid[index] >> 4]);
    text.push_back(kDigits[uuid[index] & 0x0F]);
  }
  return text;
}

Uuid uuid_v5(const Uuid& name_space, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The chain stops at the first failing step. The namespace bytes must be hashed before the name,
  // as the order changes the digest.
  const bool is_done = context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                       EVP_DigestUpdate(context, name_space.data(), name_space.size()) == 1 &&
                       EVP_DigestUpdate(context, name.data(), name.size()) == 1 &&
                       EVP_DigestFinal_ex(context, digest, &digest_size) == 1;
  // Freed before the check below can throw, so no path leaks the context; freeing null is allowed.
  EVP_MD_CTX_free(context);
  if (!is_done || digest_size < 16) throw core::Error::other("uuid: SHA-1 failed");
  Uuid uuid{};
  // SHA-1 yields 20 bytes, of which the first 16 are kept.
  for (std::size_t index = 0; index < uuid.size(); ++index) uuid[index] = digest[index];
  // Only the high four bits are replaced: 0xA7 becomes 0x57. In byte 8 just the top two change, so
  // 0xFF becomes 0xBF.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x50);  // version 5
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

}  // namespace tarnwick::retrieval
