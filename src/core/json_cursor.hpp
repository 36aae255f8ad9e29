// JsonCursor: the inline engine behind JsonReader. The public reader's
// methods delegate to it, and the component's own hot readers (messages) use
// it directly so that every token costs no call. It works on the reader's
// state; a cursor is a short-lived view of one reader.
//
// Positions follow one rule: a failure noticed on a byte that has been
// consumed is reported at the column of that byte ("consumed"); a failure
// noticed while looking at the next byte is reported at that byte's column
// ("peek"; at the end of the text, the last column).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tarnwick/core/json.hpp"
#include "tarnwick/core/json_reader.hpp"

namespace tarnwick::core {

// A number as read, classified like the general value.
struct JsonNumber {
  enum class Kind : std::uint8_t { kUnsigned, kSigned, kDouble };
  Kind kind = Kind::kUnsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double double_value = 0.0;
};

// The record wording of a number ("integer `5`", "floating point `1.5`").
std::string describe_number(const JsonNumber& number);

inline constexpr int kJsonDepthLimit = 128;

class JsonCursor {
 public:
  explicit JsonCursor(JsonReader& reader) noexcept : r_(reader) {}

  // ---- Bytes ----
  static bool is_whitespace(char byte) noexcept {
    return byte == ' ' || byte == '\n' || byte == '\t' || byte == '\r';
  }
  // Skips whitespace; returns the next byte or -1 at the end.
  int peek() noexcept {
    const char* cursor = r_.cursor_;
    const char* end = r_.end_;
    while (cursor != end && is_whitespace(*cursor)) ++cursor;
    r_.cursor_ = cursor;
    return cursor == end ? -1 : static_cast<unsigned char>(*cursor);
  }
  void advance() noexcept { ++r_.cursor_; }

  // ---- Failures ----
  [[noreturn]] void fail_consumed(std::string message) const;
  [[noreturn]] void fail_peek(std::string message) const;
  // Moves the reader to `position` (a byte it has consumed up to) and fails there.
  [[noreturn]] void fail_at(const char* position, std::string message) {
    r_.cursor_ = position;
    fail_consumed(std::move(message));
  }
  // Throws `error` at the consumed position unless it has one.
  [[noreturn]] void fail_with(const JsonError& error) const;
  JsonError position_error(std::size_t offset, std::string message) const;

  // ---- Containers ----
  // Before reading the value of a member whose key was read.
  void take_colon() {
    if (!r_.colon_pending_) return;
    r_.colon_pending_ = false;
    // Compact text: the colon is the very next byte.
    if (const char* at = r_.cursor_; at != r_.end_ && *at == ':') {
      r_.cursor_ = at + 1;
      return;
    }
    int next = peek();
    if (next == ':') {
      advance();
      return;
    }
    colon_failure(next);
  }
  // Opens the container whose bracket is next (the caller has peeked it).
  void open_container() {
    if (--r_.remaining_depth_ == 0) fail_peek("recursion limit exceeded");
    advance();
    r_.first_member_ = true;
  }
  // Opens a record given as an object or an array (true for an object);
  // any other value fails with invalid type.
  bool open_record(std::string_view expected) {
    take_colon();
    int next = peek();
    if (next == '{' || next == '[') {
      open_container();
      return next == '{';
    }
    fail_before_container(next, expected);
  }
  // Opens the object or array that must come next.
  void open_object(std::string_view expected) { open_bracket('{', expected); }
  void open_array(std::string_view expected) { open_bracket('[', expected); }
  // Steps over the comma before the next member or element of the open
  // container; false at its closing bracket (not consumed).
  bool step_to_next(char closing) {
    int next = peek();
    if (next == closing) return false;
    if (next == ',' && !r_.first_member_) {
      advance();
      next = peek();
      if (next == closing) fail_peek("trailing comma");
    } else if (r_.first_member_ && next >= 0) {
      r_.first_member_ = false;
    } else {
      separator_failure(next, closing);
    }
    if (next < 0) fail_peek("EOF while parsing a value");
    return true;
  }
  // A key whose value was not read is skipped with its value.
  std::optional<std::string_view> next_key() {
    if (r_.colon_pending_) skip_value();
    // Compact text puts the key's quote right at the cursor, or right after
    // the comma: nothing else to look at.
    const char* at = r_.cursor_;
    if (r_.first_member_ && at != r_.end_ && *at == '"') {
      r_.first_member_ = false;
      r_.cursor_ = at + 1;
    } else if (!r_.first_member_ && r_.end_ - at >= 2 && at[0] == ',' && at[1] == '"') {
      r_.cursor_ = at + 2;
    } else {
      if (!step_to_next('}')) return std::nullopt;
      if (peek() != '"') fail_peek("key must be a string");
      advance();
    }
    std::string_view key = scan_string();
    r_.colon_pending_ = true;
    return key;
  }
  bool next_element() { return step_to_next(']'); }
  // Closes the open container at its closing bracket.
  void close_container(char closing) {
    int next = peek();
    if (next != closing) closing_failure(next, closing);
    advance();
    ++r_.remaining_depth_;
    r_.first_member_ = false;
  }
  void end_object() { close_container('}'); }
  void end_array() { close_container(']'); }
  // Side effects of abandoning a container in the middle, so that failures
  // noticed by a record are placed where the record stopped.
  void abandon_object() {
    if (peek() == '}') advance();
  }
  void abandon_array() {
    int next = peek();
    if (next == ']') {
      advance();
    } else if (next == ',') {
      advance();
      peek();
    }
  }

  // ---- Scalars ----
  // After the opening quote: scans to the closing quote, unescaping and
  // checking UTF-8. The view points into the text when the string holds no
  // escape, else into the reader's scratch; valid until the next scan.
  std::string_view scan_string() {
#if defined(__SSE2__)
    // Keys and short values mostly end within the next sixteen bytes, with
    // nothing to unescape, in a text already known to be UTF-8: one block
    // settles them here.
    const char* start = r_.cursor_;
    if (r_.text_is_utf8_ && r_.end_ - start >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start));
      __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) {
        const unsigned index = static_cast<unsigned>(__builtin_ctz(mask));
        if (start[index] == '"') {
          r_.cursor_ = start + index + 1;
          return std::string_view(start, index);
        }
      }
    }
#endif
    return scan_long_string();
  }
  // The same, appending to `out` instead of using the scratch.
  void scan_string_into(std::string& out);
  // After the opening quote: steps over a string, checking escapes and
  // control characters only.
  void skip_string();
  // Reads the literal whose first byte is next (null, true, false).
  void expect_literal(std::string_view literal);
  // Reads the number whose first byte ('-' or a digit) is next.
  JsonNumber read_number();
  // Steps over a number (grammar only; no range check).
  void skip_number();
  // A number value (after take_colon); anything else is invalid type.
  JsonNumber read_number_value(std::string_view expected);

  // A JSON string value (after take_colon), else invalid type.
  std::string_view read_string_view(std::string_view expected) {
    take_colon();
    if (peek() == '"') {
      advance();
      return scan_string();
    }
    fail_invalid_type(expected);
  }
  // A string, or null for none.
  std::optional<std::string> read_optional_string(std::string_view expected) {
    take_colon();
    if (peek() == 'n') {
      expect_literal("null");
      return std::nullopt;
    }
    return std::string(read_string_view(expected));
  }
  bool read_bool() {
    take_colon();
    switch (peek()) {
      case 't':
        expect_literal("true");
        return true;
      case 'f':
        expect_literal("false");
        return false;
      case -1:
        fail_peek("EOF while parsing a value");
      default:
        fail_invalid_type("a boolean");
    }
  }

  // Names the value at the cursor (consuming scalars) and throws invalid type.
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // Reads any value into the general value (depth-limited).
  Json read_value();
  // Steps over any value (depth-limited, strings checked for escapes only).
  void skip_value();
  // Steps over any value as read_value reads it, building nothing.
  void check_value();

 private:
  void open_bracket(char bracket, std::string_view expected) {
    take_colon();
    int next = peek();
    if (next == bracket) return open_container();
    fail_before_container(next, expected);
  }
  [[noreturn]] void fail_before_container(int next, std::string_view expected);
  [[noreturn]] void colon_failure(int next) const;
  [[noreturn]] void separator_failure(int next, char closing) const;
  [[noreturn]] void closing_failure(int next, char closing);
  // Steps over the key of a skipped object (its first byte is next).
  void skip_key(int next);
  // read_number for anything but a plain integer of up to 19 digits.
  JsonNumber read_general_number();
  // scan_string past its first block.
  std::string_view scan_long_string();
  // The slow path of a string scan, from its first escape (or failure).
  unsigned scan_special(const char* start, const char* stop, std::string& out, bool append = false);

  JsonReader& r_;
};

}  // namespace tarnwick::core
