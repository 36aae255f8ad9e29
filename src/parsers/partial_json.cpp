#include "tarnwick/parsers/partial_json.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::parsers {

namespace {

enum class Container : char { kObject, kArray };

// Where the scan of a fragment ended.
struct ScanState {
  std::vector<Container> open;  // innermost last
  bool is_in_string = false;
  // Inside a string: the offset of the backslash that starts an escape not
  // yet complete (a lone backslash, or "\u" with fewer than four hex digits),
  // or of a complete "\uD800".."\uDBFF" escape still waiting for its low half.
  std::optional<std::size_t> unfinished_escape;
};

bool is_hex_digit(char byte) noexcept {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

bool is_high_surrogate_escape(std::string_view escape) noexcept {
  // escape is "\uXXXX"
  const char first = text::fold_ascii(escape[2]);
  const char second = text::fold_ascii(escape[3]);
  return first == 'd' && (second >= '8' && second <= 'b');
}

ScanState scan(std::string_view fragment) {
  ScanState state;
  std::size_t escape_start = 0;  // the backslash of the escape being read
  std::size_t escape_length = 0; // bytes of it read so far; 0 when none
  std::optional<std::size_t> pending_high_surrogate;
  for (std::size_t offset = 0; offset < fragment.size(); ++offset) {
    const char byte = fragment[offset];
    if (!state.is_in_string) {
      switch (byte) {
        case '"':
          state.is_in_string = true;
          pending_high_surrogate.reset();
          break;
        case '{': state.open.push_back(Container::kObject); break;
        case '[': state.open.push_back(Container::kArray); break;
        case '}':
        case ']':
          if (!state.open.empty()) state.open.pop_back();
          break;
        default: break;
      }
      continue;
    }
    if (escape_length == 1) {
      escape_length = (byte == 'u') ? 2 : 0;
      continue;
    }
    if (escape_length >= 2) {
      // Inside "\u": four hex digits complete it. Any other byte ends it and
      // is read as usual (the reader rejects that text whatever the repair
      // does, but the string's end must still be found).
      if (is_hex_digit(byte)) {
        if (++escape_length == 6) {
          escape_length = 0;
          const bool is_high = is_high_surrogate_escape(fragment.substr(escape_start, 6));
          const bool completes_pair = pending_high_surrogate && *pending_high_surrogate + 6 == escape_start;
          pending_high_surrogate.reset();
          if (is_high && !completes_pair) pending_high_surrogate = escape_start;
        }
        continue;
      }
      escape_length = 0;
    }
    if (byte == '\\') {
      escape_start = offset;
      escape_length = 1;
    } else if (byte == '"') {
      state.is_in_string = false;
    }
  }
  if (state.is_in_string) {
    // A high surrogate right before the end, or right before an escape cut
    // in half, goes with it: its low half is missing.
    const std::size_t unfinished_end = escape_length > 0 ? escape_start : fragment.size();
    if (pending_high_surrogate && *pending_high_surrogate + 6 == unfinished_end) {
      state.unfinished_escape = pending_high_surrogate;
    } else if (escape_length > 0) {
      state.unfinished_escape = escape_start;
    }
  }
  return state;
}

bool is_ascii_white_space(char byte) noexcept {
  return byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r' || byte == ' ';
}

void remove_trailing_white_space(std::string& text) {
  text.resize(text::trim_end(text).size());
}

// A string key that lost its value (`"a": 1, "b` or `{"a`) is cut off; a
// string value is kept.
void drop_dangling_key(std::string& text) {
  std::size_t quote = 0;
  for (std::size_t offset = text.size() - 2; offset >= 1; --offset) {
    if (text[offset] == '"' && text[offset - 1] != '\\') {
      quote = offset;
      break;
    }
  }
  if (text[quote] != '"') return;
  std::size_t before = quote;
  while (before > 0 && is_ascii_white_space(text[before - 1])) --before;
  const std::size_t decisive = before == 0 ? 0 : before - 1;
  if (text[decisive] == ',') {
    text.resize(decisive);
    remove_trailing_white_space(text);
  } else if (text[decisive] == '{') {
    text.resize(decisive + 1);
  }
}

}  // namespace

std::string close_json_fragment(std::string_view fragment) {
  const ScanState state = scan(fragment);
  std::string result(fragment);
  if (state.is_in_string) {
    // An escape cut in half cannot be completed without inventing text.
    if (state.unfinished_escape) result.resize(*state.unfinished_escape);
    result.push_back('"');
  }
  remove_trailing_white_space(result);
  if (!result.empty() && (result.back() == ',' || result.back() == ':')) result.pop_back();
  if (!state.open.empty() && state.open.back() == Container::kObject && result.size() > 1 && result.back() == '"') {
    drop_dangling_key(result);
  }
  for (auto container = state.open.rbegin(); container != state.open.rend(); ++container) {
    result.push_back(*container == Container::kObject ? '}' : ']');
  }
  return result;
}

std::optional<std::string> repair_partial_json_text(std::string_view text) {
  const std::size_t start = text.find_first_of("{[");
  if (start == std::string_view::npos) return std::nullopt;
  return close_json_fragment(text.substr(start));
}

std::optional<core::Json> parse_partial_json_text(std::string_view text) {
  const std::optional<std::string> repaired = repair_partial_json_text(text);
  if (!repaired) return std::nullopt;
  try {
    return core::parse_json(*repaired);
  } catch (const core::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace tarnwick::parsers
