/*
 * Pulls a yes/no answer or a list of strings out of a loosely worded reply. The list readers share
 * one path: split the text into lines, recognise and strip what surrounds an item, then pass it
 * through clean_list_item. The comma reader picks a single line and cuts it up, while the bullet
 * and number readers take at most one item per line and skip lines without a marker. When nothing
 * matches, the list readers return an empty list, but the boolean reader throws.
 */
#include "tarnwick/parsers/list_parser.hpp"

#include <algorithm>
#include <array>

#include "tarnwick/core/error.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::parsers {

namespace {

using text::split_lines;
using text::trim;
using text::trim_start;

// Entries must be lower case, because a token is folded before the comparison. "affirmative" sets
// kLongestToken to 11; a longer word added here would not match until that constant grows too.
constexpr std::array<std::string_view, 8> kYesTokens = {"yes", "y", "true", "t", "1", "affirmative", "correct", "right"};
constexpr std::array<std::string_view, 8> kNoTokens = {"no", "n", "false", "f", "0", "negative", "incorrect", "wrong"};
// The longest token of either set; a longer token matches neither.
constexpr std::size_t kLongestToken = 11;

constexpr std::string_view kBullet = "\xE2\x80\xA2";   // U+2022
constexpr std::string_view kEnDash = "\xE2\x80\x93";   // U+2013

// The underscore joins words, so "yes_no" is one token and matches neither set. Bytes above 0x7F
// separate tokens.
bool is_token_byte(char byte) noexcept {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '_';
}

bool is_ascii_digit(char byte) noexcept { return byte >= '0' && byte <= '9'; }

bool is_in(std::string_view token, const std::array<std::string_view, 8>& set) {
  for (std::string_view candidate : set) {
    if (token == candidate) return true;
  }
  return false;
}

// Applies clean_list_item to an item that is not empty after trimming.
void append_item(std::vector<std::string>& items, std::string_view rest) {
  // Emptiness is tested before the quotes come off, so a bullet holding only "" adds an empty
  // string; the comma reader tests after cleaning and drops such an item.
  const std::string_view item = trim(rest);
  if (!item.empty()) items.push_back(clean_list_item(item));
}

}  // namespace

std::string clean_list_item(std::string_view item) {
  item = trim(item);
  // The size test keeps a lone quote mark, which is its own front and back, from counting as a
  // pair. One pair is removed and the space inside it stays.
  if (item.size() >= 2 && item.front() == item.back() && (item.front() == '\'' || item.front() == '"')) {
    item = item.substr(1, item.size() - 2);
  }
  return std::string(item);
}

bool parse_boolean_text(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (!is_token_byte(text[offset])) {
      ++offset;
      continue;
    }
    const std::size_t start = offset;
    while (offset < text.size() && is_token_byte(text[offset])) ++offset;
    // `offset` already stands behind the token, so this skips it whole and spares the folded copy.
    if (offset - start > kLongestToken) continue;
    const std::string token = text::fold_ascii(text.substr(start, offset - start));
    // The first known token in text order decides: "No, that is right" gives false, because "no"
    // is reached before "right".
    if (is_in(token, kYesTokens)) return true;
    if (is_in(token, kNoTokens)) return false;
  }
  throw core::Error::parse("parse_boolean: no yes/no token found in " + text::quoted(text::quoted_part(text)) +
                           text::cut_note(text, "reply"));
}

std::vector<std::string> parse_comma_list_text(std::string_view text) {
  std::string_view chosen;
  std::size_t most_commas = 0;
  for (std::string_view line : split_lines(text)) {
    const auto commas = static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
    // With >= a later line wins a tie, so an answer after an equally comma-rich introduction is
    // preferred. Without any comma the last line is chosen.
    if (commas >= most_commas) {
      most_commas = commas;
      chosen = line;
    }
  }
  chosen = trim(chosen);

  std::vector<std::string> items;
  // A single item: closing stops and exclamation marks go before the quotes, since in "red". the
  // final stop would otherwise hide the quote pair from clean_list_item.
  if (chosen.find(',') == std::string_view::npos) {
    while (!chosen.empty() && (chosen.back() == '.' || chosen.back() == '!')) chosen.remove_suffix(1);
    std::string item = clean_list_item(chosen);
    if (!item.empty()) items.push_back(std::move(item));
    return items;
  }

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = chosen.find(',', start);
    pieces.push_back(chosen.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Drops a lead-in up to the last colon of the first piece: "Colors: red, green" starts with
  // "red". Later pieces keep their colons.
  if (const std::size_t colon = pieces.front().rfind(':'); colon != std::string_view::npos) {
    pieces.front().remove_prefix(colon + 1);
  }
  // Ends the list at its sentence: "red, blue. Enjoy!" gives "blue" last. Earlier pieces are not
  // cut, so "v1.5, v2" keeps "v1.5".
  if (const std::size_t stop = pieces.back().find_first_of(".!?"); stop != std::string_view::npos) {
    pieces.back() = pieces.back().substr(0, stop);
  }
  for (std::string_view piece : pieces) {
    std::string item = clean_list_item(piece);
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

std::vector<std::string> parse_markdown_list_text(std::string_view text) {
  std::vector<std::string> items;
  for (std::string_view line : split_lines(text)) {
    line = trim_start(line);
    std::size_t marker = 0;
    if (!line.empty() && (line.front() == '-' || line.front() == '*' || line.front() == '+')) {
      marker = 1;
    } else if (line.starts_with(kBullet)) {
      marker = kBullet.size();
    }
    // The space after the marker is required, which keeps "---" and "**bold**" from being read as
    // items. `marker` counts bytes, three for U+2022.
    if (marker == 0 || line.size() <= marker || line[marker] != ' ') continue;
    append_item(items, line.substr(marker + 1));
  }
  return items;
}

std::vector<std::string> parse_numbered_list_text(std::string_view text) {
  std::vector<std::string> items;
  for (std::string_view line : split_lines(text)) {
    line = trim_start(line);
    std::size_t digits = 0;
    while (digits < line.size() && is_ascii_digit(line[digits])) ++digits;
    // A line of digits alone is no item; the test also guarantees that `after` has a front byte.
    if (digits == 0 || digits == line.size()) continue;
    const std::string_view after = line.substr(digits);
    std::size_t separator = 0;
    if (after.front() == '.' || after.front() == ')' || after.front() == ':') {
      separator = 1;
    } else if (after.starts_with(" -")) {
      separator = 2;
    } else if (after.starts_with(' ') && after.substr(1).starts_with(kEnDash)) {
      separator = 1 + kEnDash.size();
    }
    if (separator == 0) continue;
    append_item(items, after.substr(separator));
  }
  return items;
}

}  // namespace tarnwick::parsers
