/*
 * Trims, splits, folds, searches, quotes and percent-decodes text held in string views. Trimming
 * and line splitting return views into the caller's bytes and copy nothing, so those bytes must
 * outlive the result. Searching expects both text and pattern to be folded beforehand, while
 * matching at an offset folds the text itself as it compares. Quoting decodes one character at a
 * time and sorts it by ICU's general category; the cut for error texts works on bytes and
 * character boundaries alone.
 */
#include "tarnwick/text/text_rules.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The White_Space characters beyond ASCII, matched on their UTF-8 bytes
// without decoding (an ill-formed byte then simply matches none of them):
// U+0085 and U+00A0 (C2 85, C2 A0), U+1680 (E1 9A 80), U+2000 to U+200A
// (E2 80 80-8A), U+2028, U+2029, U+202F (E2 80 A8, A9, AF), U+205F
// (E2 81 9F) and U+3000 (E3 80 80). A long run of them costs a few
// comparisons per character.
bool is_ascii_white_space(std::uint8_t byte) noexcept { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

bool is_two_byte_white_space(std::uint8_t first, std::uint8_t second) noexcept {
  return first == 0xC2 && (second == 0x85 || second == 0xA0);
}

bool is_three_byte_white_space(std::uint8_t first, std::uint8_t second, std::uint8_t third) noexcept {
  switch (first) {
    case 0xE1: return second == 0x9A && third == 0x80;
    case 0xE2:
      if (second == 0x81) return third == 0x9F;
      return second == 0x80 && ((third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF);
    case 0xE3: return second == 0x80 && third == 0x80;
    default: return false;
  }
}

std::uint8_t byte_at(std::string_view text, std::size_t index) noexcept { return static_cast<std::uint8_t>(text[index]); }

// The length of the white space `text` starts (ends) with: 0 for none.
std::size_t white_space_prefix(std::string_view text) noexcept {
  // Reads the first byte unchecked, so the text must not be empty; the trim loops test that before
  // each call.
  const std::uint8_t first = byte_at(text, 0);
  if (first < 0x80) return is_ascii_white_space(first) ? 1 : 0;
  if (text.size() >= 2 && is_two_byte_white_space(first, byte_at(text, 1))) return 2;
  if (text.size() >= 3 && is_three_byte_white_space(first, byte_at(text, 1), byte_at(text, 2))) return 3;
  return 0;
}

std::size_t white_space_suffix(std::string_view text) noexcept {
  const std::size_t size = text.size();
  const std::uint8_t last = byte_at(text, size - 1);
  if (last < 0x80) return is_ascii_white_space(last) ? 1 : 0;
  // Matching backward needs no search for the character's start: C2 and E1 to E3 are lead bytes,
  // so a match cannot be the tail of a longer well-formed character.
  if (size >= 2 && is_two_byte_white_space(byte_at(text, size - 2), last)) return 2;
  if (size >= 3 && is_three_byte_white_space(byte_at(text, size - 3), byte_at(text, size - 2), last)) return 3;
  return 0;
}

bool is_printable(char32_t code_point) noexcept {
  if (code_point >= 0x20 && code_point < 0x7F) return true;
  if (code_point < 0x20 || code_point == 0x7F) return false;
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string_view trim_start(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t length = white_space_prefix(text);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t length = white_space_suffix(text);
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // After a final line feed, start equals the size and the loop ends without an empty last line:
  // "a\r\nb\n" gives "a" and "b", while "\n\n" gives two empty lines. A last line with no line
  // feed keeps its carriage return.
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, feed - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = feed + 1;
  }
  return lines;
}

std::string fold_ascii(std::string_view text) {
  std::string folded(text);
  for (char& byte : folded) byte = fold_ascii(byte);
  return folded;
}

bool matches_folded_at(std::string_view text, std::size_t offset, std::string_view folded_pattern) noexcept {
  // The offset is tested first because the unsigned subtraction would wrap for an offset past the
  // end.
  if (offset > text.size() || text.size() - offset < folded_pattern.size()) return false;
  for (std::size_t index = 0; index < folded_pattern.size(); ++index) {
    if (fold_ascii(text[offset + index]) != folded_pattern[index]) return false;
  }
  return true;
}

std::size_t find_folded(std::string_view folded_text, std::string_view folded_pattern, std::size_t from) {
  // An offset equal to the size is allowed, so an empty pattern is found at the very end.
  if (from > folded_text.size()) return std::string_view::npos;
  if (folded_pattern.empty()) return from;
  // failure[i]: the length of the longest proper border of pattern[0, i].
  std::vector<std::size_t> failure(folded_pattern.size(), 0);
  // For "aabaa" the table becomes 0, 1, 0, 1, 2. Index 0 stays 0 because a border must be shorter
  // than its prefix.
  for (std::size_t index = 1, border = 0; index < folded_pattern.size(); ++index) {
    while (border > 0 && folded_pattern[index] != folded_pattern[border]) border = failure[border - 1];
    if (folded_pattern[index] == folded_pattern[border]) ++border;
    failure[index] = border;
  }
  // Counts how many of the latest bytes equal the start of the pattern. Seeking "aab" in "aaab",
  // the third "a" mismatches at 2, falls back to 1 and matches up to 2 again; the "b" completes 3
  // at index 3, giving offset 1. The text index never moves back.
  std::size_t matched = 0;
  for (std::size_t index = from; index < folded_text.size(); ++index) {
    while (matched > 0 && folded_text[index] != folded_pattern[matched]) matched = failure[matched - 1];
    if (folded_text[index] == folded_pattern[matched]) ++matched;
    if (matched == folded_pattern.size()) return index + 1 - matched;
  }
  return std::string_view::npos;
}

std::string_view quoted_part(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // A well-formed character has at most three bytes before a cut inside it, so the lower bound
  // matters only for malformed runs: with a limit of 4096, a text of continuation bytes alone is
  // cut at 4093 instead of at 0.
  return text.substr(0, std::max(boundary_at_or_before(text, max_bytes), max_bytes >= 3 ? max_bytes - 3 : 0));
}

std::string cut_note(std::string_view text, std::string_view what, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return {};
  return fmt::format("... [cut: {} longer than {} bytes]", what, max_bytes);
}

std::string cut_for_quote(std::string_view text, std::string_view what, std::size_t max_bytes) {
  std::string quote(quoted_part(text, max_bytes));
  // Both calls must get the same limit, so that the note appears exactly when the quote was
  // shortened.
  return quote += cut_note(text, what, max_bytes);
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    const DecodedCodePoint decoded = decode_utf8_at(text, offset);
    const char32_t code_point = decoded.code_point;
    // Advanced before the switch, since its cases continue straight to the next character.
    offset += decoded.length;
    switch (code_point) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    // An ill-formed byte decodes to U+FFFD with length 1. That code point is printable, so the
    // byte reaches the second branch, while a U+FFFD really present in the text is three bytes
    // long and is copied by the last.
    if (!is_printable(code_point)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
    } else if (offset - start == 1 && static_cast<std::uint8_t>(text[start]) >= 0x80) {
      append_utf8(out, kReplacement);  // an ill-formed byte
    } else {
      out.append(text.substr(start, offset - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char character = text[at];
    // Both digits must lie inside the text, so a trailing "%4" is copied as written.
    if (character == '%' && at + 2 < text.size()) {
      const int high = hex_digit_value(text[at + 1]);
      const int low = hex_digit_value(text[at + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step passes the "%". Decoded bytes are not read
        // again, so "%2541" gives "%41".
        at += 2;
        continue;
      }
    }
    // Only a literal plus can become a space here; one written as %2B was already appended above
    // and stays a plus.
    decoded.push_back(plus_is_space && character == '+' ? ' ' : character);
  }
  return decoded;
}

}  // namespace tarnwick::text
