// The one JSON facility of the system: the general JSON value, the compact
// writer that produces every byte the system stores or hashes, and the error
// value of the reader (the reader itself is in json_reader.hpp).
//
// The general value is nlohmann::json: numbers are held as unsigned 64-bit
// (integers without sign), signed 64-bit (negative integers) or double, and
// objects keep their members ordered by key in ascending byte order, so every
// object written from a value lists its keys sorted. Records written field by
// field keep their declaration order instead.
//
// An integer beyond 64 bits (a Python int such as 2**100) keeps its exact
// digits: it is held as a binary value of subtype kBigIntegerSubtype whose
// bytes are its decimal text ("-" first when negative), written as that
// text, and read back by Python as the same int. Nothing else in the system
// builds binary values.
//
// Written form: compact (no whitespace); strings escaped minimally (quotation
// mark, reverse solidus and control characters below U+0020; everything else,
// the solidus, U+007F and non-ASCII included, as its bytes); doubles in the
// shortest form that reads back to the same double ("1.0", "0.1", "1e16",
// "1.5e-7"); a double that is not finite as null.
//
// All functions are pure and may run on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::core {

// The system's general JSON value.
using Json = nlohmann::json;

// A failure of reading (or, for callers that refuse a value, writing) JSON:
// the message in the record wording ("missing field `role`", "invalid type:
// null, expected a string", "EOF while parsing a value", ...) and, when read
// from text or bytes, the 1-based line and the column at which the reader
// stopped. Line 0 means no position (errors found in an already parsed value).
// The display text is the message, followed by " at line L column C" when the
// error has a position. A value: copyable and safe to move between threads.
class JsonError : public std::exception {
 public:
  explicit JsonError(std::string message, std::size_t line = 0, std::size_t column = 0);

  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  bool has_position() const noexcept { return line_ > 0; }
  // The display text (message and position).
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
  std::string display_;
};

// A JSON value held by value inside records whose headers must stay light
// (the full JSON header is not included here). The value lives inside the
// box (no allocation of its own); copying copies it, moving leaves null.
class BoxedJson {
 public:
  BoxedJson() noexcept;  // null
  BoxedJson(const Json& value);  // NOLINT(google-explicit-constructor): a box is its value
  BoxedJson(Json&& value) noexcept;  // NOLINT(google-explicit-constructor)
  BoxedJson(const BoxedJson& other);
  BoxedJson(BoxedJson&& other) noexcept;
  BoxedJson& operator=(const BoxedJson& other);
  BoxedJson& operator=(BoxedJson&& other) noexcept;
  ~BoxedJson();

  const Json& get() const noexcept { return *reinterpret_cast<const Json*>(storage_); }
  Json& get() noexcept { return *reinterpret_cast<Json*>(storage_); }
  const Json& operator*() const noexcept { return get(); }
  Json& operator*() noexcept { return get(); }
  const Json* operator->() const noexcept { return &get(); }
  Json* operator->() noexcept { return &get(); }

  friend bool operator==(const BoxedJson& left, const BoxedJson& right);

 private:
  // Room for one nlohmann::json (a type tag and a pointer-sized payload);
  // json_value.cpp checks the size and alignment.
  alignas(8) unsigned char storage_[16];
};

// ---- Integers beyond 64 bits ------------------------------------------------

inline constexpr std::uint64_t kBigIntegerSubtype = 0x6269676e;  // "bign"

// The value of an integer given by its decimal text (an optional "-", then
// digits). REQUIRES: such a text, beyond the range of 64 bits.
Json big_integer_json(std::string_view digits);
// The decimal text of a value made by big_integer_json; empty for any other.
std::string_view big_integer_digits(const Json& value) noexcept;

// ---- Writer ---------------------------------------------------------------

// Appends `text` as a JSON string (with its quotation marks) to `out`.
// The bytes are copied as they are; no UTF-8 check is made.
void write_json_string(std::string& out, std::string_view text);
// Appends `text` as it stands between a JSON string's quotation marks. The
// escapes are byte by byte, so a text may be written in pieces cut anywhere.
void append_json_escaped(std::string& out, std::string_view text);

// Appends the compact JSON text of `value` to `out`: objects with their keys
// in ascending byte order, non-finite doubles as null. Cannot fail.
void write_json(std::string& out, const Json& value);

// The compact JSON text of `value` (as write_json).
std::string to_json_text(const Json& value);
// The same text handed to `sink` in pieces of about `piece_bytes` (a long
// string is cut inside) as they fill, the last at the end: a value of
// megabytes goes on without its whole text ever being held.
void write_json_pieces(const Json& value, std::size_t piece_bytes, const std::function<void(std::string_view)>& sink);

// Appends a double in the written form above (shortest round trip, a decimal
// point or exponent always present, "null" when not finite).
void write_json_double(std::string& out, double value);
// The same layout for a 32-bit float, with the shortest digits that read
// back to the same float: 0.7f is written "0.7", not the digits of its double.
void write_json_float(std::string& out, float value);
void write_json_unsigned(std::string& out, std::uint64_t value);
void write_json_signed(std::string& out, std::int64_t value);

// ---- Reading whole texts into the general value ---------------------------

// Reads one JSON value from a whole text; only whitespace may follow it.
// Objects keep one member per key (the last one read wins) in key order.
// Every string is checked for UTF-8. Arrays and objects nested 128 deep fail
// with "recursion limit exceeded". Throws JsonError with the position.
Json parse_json(std::string_view text);
// The same for bytes (e.g. a file or a database blob).
Json parse_json_bytes(std::span<const std::uint8_t> bytes);

// ---- The record wording ---------------------------------------------------
// Every record decoded field by field, from text, bytes or a parsed value,
// reports a value that does not fit in these words. The returned errors carry
// no position; a reader adds its own (JsonReader::fail).

// How a found value is named in "invalid type" and "invalid value" texts:
// null; boolean `true`; integer `5`; floating point `1.0`; string "hi"
// (quoted, with backslash escapes); sequence; map.
std::string describe_json(const Json& value);
std::string describe_string(std::string_view text);
std::string describe_double(double value);

JsonError invalid_type(std::string_view found, std::string_view expected);
JsonError invalid_value(std::string_view found, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError missing_field(std::string_view field);
JsonError duplicate_field(std::string_view field);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
// ("there are no variants" for none).
JsonError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

}  // namespace tarnwick::core
