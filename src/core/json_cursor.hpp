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
  // Throws `error` at the consumed position unless it has one.
  [[noreturn]] void fail_with(const JsonError& error) const;
  JsonError position_error(std::size_t offset, std::string message) const;

  // ---- Containers ----
  // Before reading the value of a member whose key was read.
  void take_colon() {
    if (!r_.colon_pending_) return;
    r_.colon_pending_ = false;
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
  // A key whose value was not read is skipped with its value.
  std::optional<std::string_view> next_key() {
    if (r_.colon_pending_) skip_value();
    int next = peek();
    if (next == '}') return std::nullopt;
    if (next == ',' && !r_.first_member_) {
      advance();
      next = peek();
    } else if (r_.first_member_ && next >= 0) {
      r_.first_member_ = false;
    } else {
      member_separator_failure(next);
    }
    if (next != '"') key_failure(next);
    advance();
    std::string_view key = scan_string();
    r_.colon_pending_ = true;
    return key;
  }
  void end_object() {
    int next = peek();
    if (next != '}') end_object_failure(next);
    advance();
    ++r_.remaining_depth_;
    r_.first_member_ = false;
  }
  bool next_element() {
    int next = peek();
    if (next == ']') return false;
    if (next == ',' && !r_.first_member_) {
      advance();
      next = peek();
    } else if (r_.first_member_ && next >= 0) {
      r_.first_member_ = false;
    } else {
      element_separator_failure(next);
    }
    if (next == ']') fail_peek("trailing comma");
    if (next < 0) fail_peek("EOF while parsing a value");
    return true;
  }
  void end_array() {
    int next = peek();
    if (next != ']') end_array_failure(next);
    advance();
    ++r_.remaining_depth_;
    r_.first_member_ = false;
  }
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
  std::string_view scan_string();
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

  // A JSON string value (after take_colon), else invalid type.
  std::string_view read_string_view(std::string_view expected) {
    take_colon();
    if (peek() == '"') {
      advance();
      return scan_string();
    }
    fail_invalid_type(expected);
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
  // Steps over any value, of any depth.
  void skip_value();

 private:
  [[noreturn]] void colon_failure(int next) const;
  [[noreturn]] void member_separator_failure(int next) const;
  [[noreturn]] void key_failure(int next) const;
  [[noreturn]] void end_object_failure(int next) const;
  [[noreturn]] void element_separator_failure(int next) const;
  [[noreturn]] void end_array_failure(int next);

  JsonReader& r_;
};

}  // namespace tarnwick::core
