// JsonReader: the one pull reader of JSON text, on which every typed reader of
// the system is built (messages, snapshots, provider replies, ...). It walks
// the text once, front to back, without building a tree; a typed reader asks
// for the values it expects and the reader reports, in the record wording of
// json.hpp, what it finds instead, with the position at which it stopped:
// "{message} at line {line} column {column}" (line 1-based; column counting
// bytes of the line up to where the reader stood).
//
// Rules every typed reader gets for free:
//   - whitespace is space, tab, line feed and carriage return;
//   - every string handed out is unescaped and checked for UTF-8 ("invalid
//     unicode code point"); skipped values are checked for escapes and control
//     characters only;
//   - arrays and objects count towards a depth limit of 128 ("recursion
//     limit exceeded"), those of skipped values too;
//   - integers without sign are unsigned 64-bit, negative ones signed 64-bit,
//     anything else (fraction, exponent, beyond 64 bits) a double; a number
//     beyond the double range fails with "number out of range".
//
// Typical use for a record with an object and an array form:
//
//   JsonReader reader(text);
//   if (reader.begin_record("struct Point") == JsonReader::Form::kObject) {
//     while (auto key = reader.next_key()) { ... reader.read_string() ... }
//     reader.end_object();
//   } else { ... reader.next_element() ... reader.end_array(); }
//   reader.finish();
//
// A reader is used by one thread at a time; it does not own the text, which
// must outlive it. Constructing one checks the whole text for UTF-8 once (so
// that well-formed texts need no check per string). Every failure throws JsonError (json.hpp) and leaves the
// reader unusable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/core/json.hpp"

namespace tarnwick::core {

class JsonReader {
 public:
  // Which JSON form a record was given in.
  enum class Form : std::uint8_t { kObject, kArray };

  explicit JsonReader(std::string_view text);
  explicit JsonReader(std::span<const std::uint8_t> bytes);

  // ---- Looking ahead ----
  // Skips whitespace and returns the next byte (0..255) without consuming
  // it, or -1 at the end of the text.
  int peek();
  // True when the next value is null; consumes it.
  bool read_null();

  // ---- Containers ----
  // Opens a record: '{' or '['. Any other value fails with
  // "invalid type: {found}, expected {expected}".
  Form begin_record(std::string_view expected);
  // Opens an object; any other value fails as above.
  void begin_object(std::string_view expected = "a map");
  // Opens an array; any other value fails as above.
  void begin_array(std::string_view expected = "a sequence");

  // Inside an object: reads the next member's key and returns it unescaped
  // (valid until the next call on the reader), or nullopt when the object has
  // no more members. The colon is consumed by the next read of the value; a
  // key whose value the caller does not read is skipped with its value.
  std::optional<std::string_view> next_key();
  // Closes an object after next_key returned nullopt.
  void end_object();
  // Inside an array: true when another element follows (the caller then
  // reads it); false at the closing bracket.
  bool next_element();
  // Closes an array. Elements left unread fail with "trailing characters"
  // (a record given as a longer array than it has fields).
  void end_array();

  // ---- Values ----
  // A string; anything else fails with invalid type (expected `expected`).
  std::string read_string(std::string_view expected = "a string");
  // Appends the string to `out` instead (no allocation when it fits).
  void read_string_into(std::string& out, std::string_view expected = "a string");
  // A string or null (nullopt).
  std::optional<std::string> read_optional_string(std::string_view expected = "a string");
  // true or false; anything else fails (expected "a boolean").
  bool read_bool();
  // An unsigned integer not above `max`, named `type_name` in failures
  // ("u32", "u64", ...): a negative integer or a larger one fails with
  // invalid value, anything else with invalid type.
  std::uint64_t read_unsigned(std::string_view type_name, std::uint64_t max);
  // A double: any JSON number (expected "f64").
  double read_double();
  // Any JSON number, read with read_value's checks, for callers that take
  // only what the general value holds as an unsigned integer: its value, or
  // nullopt for any other number (negative, with a fraction or an exponent,
  // beyond 64 bits). Anything but a number fails with invalid type.
  std::optional<std::uint64_t> read_number_if_unsigned(std::string_view expected = "a number");
  // Any JSON value into the general value (objects: last duplicate wins).
  Json read_value();
  // Skips one well-formed value of any kind within the depth limit.
  void skip_value();
  // Steps over one value making every check read_value makes (the UTF-8 of
  // its strings, the range of its numbers, the depth limit), so that it fails
  // exactly where and as read_value would; builds nothing. For typed readers
  // that must refuse the same texts as a parse into the general value.
  void check_value();

  // ---- Ending and failing ----
  // Requires that only whitespace follows: else "trailing characters".
  void finish();
  // Throws `error` with the position the reader stands at now (keeps an
  // error's own position when it already has one).
  [[noreturn]] void fail(const JsonError& error);
  // Reads the value at the reader (scalars are consumed so that they can be
  // named) and throws "invalid type: {found}, expected {expected}".
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // For a failure that a record notices inside an object it is reading (a
  // field given twice): the reader steps over whitespace and, when the object
  // ends right there, its closing brace, then throws with that position.
  [[noreturn]] void fail_in_object(const JsonError& error);
  // The same inside an array (an array form too short for its record).
  [[noreturn]] void fail_in_array(const JsonError& error);

  // Byte offset of the reader in the text (for callers that slice the text).
  std::size_t offset() const noexcept { return static_cast<std::size_t>(cursor_ - begin_); }

 private:
  friend class JsonCursor;  // the component's inline engine (json_cursor.hpp)

  const char* begin_;
  const char* cursor_;
  const char* end_;
  int remaining_depth_;
  bool colon_pending_ = false;  // a key was read; its ':' is still ahead
  bool first_member_ = false;   // the container just opened has no member yet
  bool text_is_utf8_;           // checked once for the whole text: strings need no check
  std::string scratch_;         // keys with escapes are unescaped here
};

}  // namespace tarnwick::core
