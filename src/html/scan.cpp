/*
 * Recognises tags at byte offsets in UTF-8 text, without building a tree. The matchers chain: each
 * returns the offset just past what it took, which the next one starts from, or kNone when a
 * required part is missing. A name is matched first, then whatever must follow it. No state is
 * kept between calls.
 */
#include "scan.hpp"

#include <unicode/uchar.h>

#include <cstring>

#include "tarnwick/text/utf8.hpp"

namespace tarnwick::html::detail {
namespace {

// Unicode's \w: Alphabetic, marks, decimal digits, connector punctuation
// and the joiners.
bool is_word_character(char32_t code_point) noexcept {
  // ASCII is settled here, without a Unicode property lookup.
  if (code_point < 0x80) {
    return (code_point >= 'a' && code_point <= 'z') || (code_point >= 'A' && code_point <= 'Z') ||
           (code_point >= '0' && code_point <= '9') || code_point == '_';
  }
  const auto character = static_cast<UChar32>(code_point);
  if (u_hasBinaryProperty(character, UCHAR_ALPHABETIC) || u_hasBinaryProperty(character, UCHAR_JOIN_CONTROL)) {
    return true;
  }
  return (U_GET_GC_MASK(character) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// The long s, U+017F, folds to "s".
constexpr std::string_view kLongS = "\xC5\xBF";

}  // namespace

std::size_t match_name_at(std::string_view text, std::size_t at, std::string_view name) noexcept {
  for (const char expected : name) {
    if (at >= text.size()) return kNone;
    char byte = text[at];
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    if (byte == expected) {
      // The long s takes two bytes, so a match can outrun the length of `name`: "ſcript" at 0 ends
      // at 7, not 6.
      ++at;
    } else if (expected == 's' && text.substr(at, 2) == kLongS) {
      at += 2;
    } else {
      return kNone;
    }
  }
  return at;
}

bool is_boundary_before(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return true;
  return !is_word_character(text::decode_utf8_at(text, at).code_point);
}

std::size_t skip_white_space(std::string_view text, std::size_t at) noexcept {
  while (at < text.size()) {
    const text::DecodedCodePoint decoded = text::decode_utf8_at(text, at);
    if (!text::is_white_space(decoded.code_point)) break;
    at += decoded.length;
  }
  return at;
}

std::size_t match_start_tag(std::string_view text, std::size_t at, std::string_view name,
                            bool& has_close_bracket) noexcept {
  // The byte at `at` is taken to be "<" without a look.
  const std::size_t after_name = match_name_at(text, at + 1, name);
  if (after_name == kNone || !is_boundary_before(text, after_name)) return kNone;
  const std::size_t close = text.find('>', after_name);
  if (close == kNone) {
    // Only ever cleared here, so the caller sets it to true beforehand; a name that does not match
    // leaves it alone.
    has_close_bracket = false;
    return kNone;
  }
  return close + 1;
}

std::size_t match_end_tag(std::string_view text, std::size_t at, std::string_view name) noexcept {
  if (at + 1 >= text.size() || text[at + 1] != '/') return kNone;
  const std::size_t after_name = match_name_at(text, at + 2, name);
  if (after_name == kNone) return kNone;
  // No word boundary test is needed: "</p-x>" stops at "-", which is not ">".
  const std::size_t close = skip_white_space(text, after_name);
  if (close >= text.size() || text[close] != '>') return kNone;
  return close + 1;
}

std::size_t find_end_tag(std::string_view text, std::size_t from, std::string_view name, std::size_t& end) noexcept {
  // A failed match resumes one byte on: in "</p </p>" the tag at 0 fails and the one at 4 is
  // found, with `end` 8.
  for (std::size_t at = next_open_bracket(text, from); at != kNone; at = next_open_bracket(text, at + 1)) {
    const std::size_t after = match_end_tag(text, at, name);
    if (after != kNone) {
      end = after;
      return at;
    }
  }
  return kNone;
}

}  // namespace tarnwick::html::detail
