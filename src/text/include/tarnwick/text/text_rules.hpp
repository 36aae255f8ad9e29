// The text rules the parsers and the prompt templates share: trimming by
// the Unicode White_Space property (utf8.hpp), the split into lines,
// ASCII-only case folding, and the quoted form of a text used in messages.
// Pure functions; any thread. Texts are UTF-8; bytes that do not form a
// well-formed sequence are never white space and quote as U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/text/utf8.hpp"

namespace tarnwick::text {

// The text without leading and/or trailing White_Space characters.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// The lines of `text`: split after every line feed; each line loses its line
// feed and a carriage return right before it; the text after the last line
// feed is a line only when it is not empty. Views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

inline char fold_ascii(char byte) noexcept {
  return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte;
}

// A copy with the letters A to Z lowered; every other byte unchanged, so
// offsets into the copy are offsets into the text.
std::string fold_ascii(std::string_view text);

// Whether `text` at `offset` begins with `pattern`, letters A to Z matching
// their lower case. `pattern` must already be folded.
bool matches_folded_at(std::string_view text, std::size_t offset, std::string_view folded_pattern) noexcept;

// The first offset at or after `from` where `folded_text` holds
// `folded_pattern`, or npos. Linear in the text (Knuth-Morris-Pratt), since
// both come from outside and may be long.
std::size_t find_folded(std::string_view folded_text, std::string_view folded_pattern, std::size_t from = 0);

// An error text quotes at most this much of a text it was handed (a
// model's reply, a service's body): one that answers with megabytes must
// not make an error of that size.
inline constexpr std::size_t kQuotedTextBytes = 4096;

// The part of `text` an error text quotes: all of it when it has at most
// `max_bytes`, else its first bytes up to there (never ending inside a UTF-8
// sequence, backing up by at most three bytes so that binary keeps its quote).
std::string_view quoted_part(std::string_view text, std::size_t max_bytes = kQuotedTextBytes) noexcept;
// What follows that part where it is not the whole text: "... [cut: {what}
// longer than {max_bytes} bytes]"; empty when nothing was cut.
std::string cut_note(std::string_view text, std::string_view what, std::size_t max_bytes = kQuotedTextBytes);
// `text` as an error text quotes it: quoted_part followed by cut_note.
std::string cut_for_quote(std::string_view text, std::string_view what, std::size_t max_bytes = kQuotedTextBytes);

// The quoted form: the text between double quotes, with the double quote,
// backslash, tab, carriage return, line feed and NUL written as \" \\ \t \r
// \n \0, every other non-printable character as \u{hex}, and the rest as is.
std::string quoted(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char digit) noexcept {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// `text` with its %XX escapes decoded (and "+" read as a space when
// `plus_is_space`: the form encoding of a query); a "%" not followed by two
// hexadecimal digits stays as written. The bytes decoded are not checked.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace tarnwick::text
