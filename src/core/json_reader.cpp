/*
 * Reads JSON text in one forward pass, throwing JsonError at the first failure. The JsonReader
 * methods work through short-lived JsonCursor objects on the reader's own state, so position,
 * remaining depth, the pending colon and the first-member flag carry over from call to call. A
 * caller opens a container, asks for a key or element, reads or skips its value, and closes the
 * container once no more come. read_value builds the value, check_value makes the same walk and
 * keeps nothing, and skip_value checks less and does not recurse. parse_json joins a whole read to
 * the check that nothing follows it.
 */
#include "tarnwick/core/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json_cursor.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::core {

// ---- Positions and failures -------------------------------------------------

JsonError JsonCursor::position_error(std::size_t offset, std::string message) const {
  const char* begin = r_.begin_;
  const char* at = begin + offset;
  std::size_t line = 1;
  const char* line_start = begin;
  for (const char* scan = begin; scan != at; ++scan) {
    if (*scan == '\n') {
      ++line;
      line_start = scan + 1;
    }
  }
  return JsonError(std::move(message), line, static_cast<std::size_t>(at - line_start));
}

void JsonCursor::fail_consumed(std::string message) const {
  // The cursor stands just past the consumed byte, so its offset is already that byte's column
  // counted from 1.
  throw position_error(static_cast<std::size_t>(r_.cursor_ - r_.begin_), std::move(message));
}

void JsonCursor::fail_peek(std::string message) const {
  // Counts the byte being looked at as if it were consumed. At the end of "[1" the offset would be
  // 3 and is held at 2, the last column.
  std::size_t offset = std::min(static_cast<std::size_t>(r_.cursor_ - r_.begin_) + 1,
                                static_cast<std::size_t>(r_.end_ - r_.begin_));
  throw position_error(offset, std::move(message));
}

void JsonCursor::fail_with(const JsonError& error) const {
  // An error that already has a position keeps it, so passing through an outer record does not
  // move it.
  if (error.has_position()) throw error;
  fail_consumed(error.message());
}

void JsonCursor::fail_before_container(int next, std::string_view expected) {
  if (next < 0) fail_peek("EOF while parsing a value");
  fail_invalid_type(expected);
}

void JsonCursor::colon_failure(int next) const {
  fail_peek(next < 0 ? "EOF while parsing an object" : "expected `:`");
}

void JsonCursor::separator_failure(int next, char closing) const {
  if (closing == '}') fail_peek(next < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
  fail_peek(next < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
}

void JsonCursor::closing_failure(int next, char closing) {
  if (closing == '}') {
    // In an object the failure lands on the comma itself, whatever follows it.
    if (next == ',') fail_peek("trailing comma");
    if (next < 0) fail_peek("EOF while parsing an object");
    fail_peek("trailing characters");
  }
  if (next < 0) fail_peek("EOF while parsing a list");
  if (next == ',') {
    // In a list the comma is stepped over first, so the failure lands on what follows. Closing
    // "[1, 2]" after its first element reports trailing characters at column 5, the 2; "[1,]"
    // reports a trailing comma at the bracket.
    advance();
    if (peek() == ']') fail_peek("trailing comma");
  }
  fail_peek("trailing characters");
}

void JsonCursor::skip_key(int next) {
  if (next != '"') fail_peek("key must be a string");
  advance();
  skip_string();
  // Set only so that take_colon does its work; the flag is clear again on return and the cursor
  // stands before the value.
  r_.colon_pending_ = true;
  take_colon();
}

// ---- Scalars ----------------------------------------------------------------

void JsonCursor::expect_literal(std::string_view literal) {
  advance();  // the first byte was peeked by the caller
  for (std::size_t index = 1; index < literal.size(); ++index) {
    if (r_.cursor_ == r_.end_) fail_consumed("EOF while parsing a value");
    // The byte is consumed before it is compared, so a mismatch is reported on the wrong byte
    // itself: column 4 for "nulx".
    if (*r_.cursor_++ != literal[index]) fail_consumed("expected ident");
  }
}

namespace {

bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

// Whether a decimal text that from_chars found out of range is too large
// (rather than too small): the decimal exponent of its first significant
// digit is positive.
bool is_too_large(const char* begin, const char* end) {
  const char* p = begin;
  if (*p == '-') ++p;
  long long integer_digits = 0;
  long long digit_index = 0;
  long long significant_index = -1;
  bool after_point = false;
  for (; p != end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    // The index counts leading zeros and fraction digits alike, but not the point.
    if (significant_index < 0 && *p != '0') significant_index = digit_index;
    ++digit_index;
    if (!after_point) ++integer_digits;
  }
  // Without a significant digit the value is zero, however large its exponent.
  if (significant_index < 0) return false;
  long long exponent = 0;
  if (p != end) {
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // The cap, applied at each digit, keeps a very long exponent from overflowing while leaving it
    // far beyond any double's range.
    for (; p != end; ++p) exponent = std::min<long long>(exponent * 10 + (*p - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  // This is the power of ten of the first significant digit. "0.001e400" has one integer digit and
  // its 1 at index 3, so 1 - 3 - 1 + 400 = 397: too large. "1e-400" gives -400: too small.
  return integer_digits - significant_index - 1 + exponent > 0;
}

}  // namespace

void JsonCursor::skip_number() {
  // A reference to the reader's cursor, not a copy: each step moves the reader, and the failures
  // below take their column from it.
  const char*& p = r_.cursor_;
  const char* end = r_.end_;
  if (*p == '-') ++p;
  if (p == end) fail_consumed("invalid number");
  if (*p == '0') {
    ++p;
    // A leading zero stands alone, so "01" fails on its second byte.
    if (p != end && is_digit(*p)) fail_peek("invalid number");
  } else if (is_digit(*p)) {
    while (p != end && is_digit(*p)) ++p;
  } else {
    // Steps over the offending byte so that the failure is reported on it; the exponent below does
    // the same.
    ++p;
    fail_consumed("invalid number");
  }
  if (p != end && *p == '.') {
    ++p;
    // A text that stops after the point is reported as ended early, while one that stops after a
    // minus sign or an exponent mark is an invalid number.
    if (p == end) fail_peek("EOF while parsing a value");
    if (!is_digit(*p)) fail_peek("invalid number");
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end) fail_consumed("invalid number");
    if (!is_digit(*p)) {
      ++p;
      fail_consumed("invalid number");
    }
    while (p != end && is_digit(*p)) ++p;
  }
}

JsonNumber JsonCursor::read_number() {
  // Most numbers are short integers: their digits are summed as they are
  // scanned. Anything else (a fraction, an exponent, more than 19 digits,
  // "-0", a leading zero before a digit, a malformed number) is left to the
  // general path, which also names every failure.
  const char* const start = r_.cursor_;
  const char* const end = r_.end_;
  const bool negative = *start == '-';
  const char* p = negative ? start + 1 : start;
  const char* const digits = p;
  // Nineteen digits are at most 10^19 - 1, which is below 2^64, so the sum cannot overflow. A
  // twentieth digit is left at `p` and makes the number not plain.
  const char* const limit = end - p > 19 ? p + 19 : end;
  std::uint64_t magnitude = 0;
  // Bytes below '0' wrap to large unsigned values, so one comparison rejects everything that is
  // not a digit.
  for (unsigned digit; p != limit && (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) < 10; ++p) {
    magnitude = magnitude * 10 + digit;
  }
  const std::ptrdiff_t count = p - digits;
  // The reader's cursor has not moved yet, so the general path can start again from the first
  // byte.
  const bool is_plain = count > 0 && (count == 1 || *digits != '0') &&
                        (p == end || (!is_digit(*p) && *p != '.' && *p != 'e' && *p != 'E'));
  if (!is_plain) return read_general_number();
  JsonNumber number;
  if (!negative) {
    r_.cursor_ = p;
    number.unsigned_value = magnitude;
    return number;
  }
  constexpr std::uint64_t kSignedLimit = std::uint64_t{1} << 63;
  // "-0" needs a double to keep its sign, and a magnitude above 2^63 has no signed 64-bit form.
  if (magnitude == 0 || magnitude > kSignedLimit) return read_general_number();
  r_.cursor_ = p;
  number.kind = JsonNumber::Kind::kSigned;
  // 2^63 has no positive signed counterpart to negate, so the minimum is given directly.
  number.signed_value = magnitude == kSignedLimit ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
  return number;
}

// Kept out of line so that the plain integers above pay for none of it.
__attribute__((noinline)) JsonNumber JsonCursor::read_general_number() {
  const char* start = r_.cursor_;
  // Checks the grammar before any conversion and leaves the cursor past the number, so from_chars
  // sees only well-formed text and a range failure is reported at the number's last byte.
  skip_number();
  const char* stop = r_.cursor_;
  JsonNumber number;
  bool negative = *start == '-';
  const char* digits = negative ? start + 1 : start;
  bool is_integer = std::all_of(digits, stop, is_digit);
  if (is_integer) {
    std::uint64_t magnitude = 0;
    // Fails above 2^64 - 1: 18446744073709551615 stays an unsigned integer, while
    // 18446744073709551616 goes on to become a double.
    auto [ptr, error] = std::from_chars(digits, stop, magnitude);
    if (error == std::errc() && ptr == stop) {
      if (!negative) {
        number.kind = JsonNumber::Kind::kUnsigned;
        number.unsigned_value = magnitude;
        return number;
      }
      constexpr std::uint64_t kSignedLimit = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= kSignedLimit) {
        number.kind = JsonNumber::Kind::kSigned;
        number.signed_value = magnitude == kSignedLimit ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude);
        return number;
      }
      // "-0" and negatives beyond 64 bits are held as doubles.
    }
  }
  number.kind = JsonNumber::Kind::kDouble;
  auto [ptr, error] = std::from_chars(start, stop, number.double_value);
  // from_chars leaves the value untouched when out of range, so the result is settled here:
  // "1e400" fails, "1e-400" becomes 0.0 and "-1e-400" becomes -0.0.
  if (error == std::errc::result_out_of_range) {
    if (is_too_large(start, stop)) fail_consumed("number out of range");
    number.double_value = negative ? -0.0 : 0.0;
  }
  return number;
}

void JsonCursor::fail_invalid_type(std::string_view expected) {
  // Does nothing when the caller has already taken the colon. Scalars are then read in full, so a
  // malformed one throws its own syntax error instead of a type mismatch.
  take_colon();
  std::string found;
  switch (peek()) {
    case 'n':
      expect_literal("null");
      found = "null";
      break;
    case 't':
      expect_literal("true");
      found = "boolean `true`";
      break;
    case 'f':
      expect_literal("false");
      found = "boolean `false`";
      break;
    case '"':
      advance();
      found = describe_string(scan_string());
      break;
    // Containers are named but not entered, so the failure falls on the byte before the bracket:
    // column 5 for the array in {"a":[1]}.
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      found = describe_number(read_number());
      break;
    case -1:
      fail_peek("EOF while parsing a value");
    default:
      fail_peek("expected value");
  }
  fail_consumed(invalid_type(found, expected).message());
}

// ---- Whole values -------------------------------------------------------------

Json JsonCursor::read_value() {
  take_colon();
  switch (peek()) {
    case '{': {
      // Each level recurses, and open_container bounds that: starting from 128 remaining levels,
      // 127 nested containers open and the next one fails.
      open_container();
      Json object = Json::object();
      // Members go straight into the underlying map. A repeated key keeps its last value, so
      // {"a":1,"a":2} reads as {"a":2}.
      auto& members = object.get_ref<Json::object_t&>();
      while (auto key = next_key()) {
        // The key may be a view into the reader's scratch, which a string inside the value can
        // overwrite, so it is copied before the value is read.
        std::string owned_key(*key);
        take_colon();
        // Stored texts list keys sorted, so the end is usually the place.
        members.insert_or_assign(members.end(), std::move(owned_key), read_value());
      }
      // next_key stops in front of the closing brace; this consumes it and gives the depth level
      // back.
      end_object();
      return object;
    }
    case '[': {
      open_container();
      Json array = Json::array();
      auto& elements = array.get_ref<Json::array_t&>();
      // Most arrays in arguments are short: one allocation instead of three.
      if (peek() != ']') elements.reserve(4);
      while (next_element()) elements.push_back(read_value());
      end_array();
      return array;
    }
    case '"': {
      advance();
      return Json(std::string(scan_string()));
    }
    case 'n':
      expect_literal("null");
      return Json(nullptr);
    case 't':
      expect_literal("true");
      return Json(true);
    case 'f':
      expect_literal("false");
      return Json(false);
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      // The number's form decides the stored type: 5 is unsigned, -5 signed and 5.0 a double.
      JsonNumber number = read_number();
      switch (number.kind) {
        case JsonNumber::Kind::kUnsigned: return Json(number.unsigned_value);
        case JsonNumber::Kind::kSigned: return Json(number.signed_value);
        case JsonNumber::Kind::kDouble: return Json(number.double_value);
      }
      return Json();
    }
    case -1:
      fail_peek("EOF while parsing a value");
    default:
      fail_peek("expected value");
  }
}

// read_value's walk, step for step, with nothing kept.
void JsonCursor::check_value() {
  take_colon();
  switch (peek()) {
    case '{':
      open_container();
      while (next_key()) {
        take_colon();
        check_value();
      }
      end_object();
      return;
    case '[':
      open_container();
      while (next_element()) check_value();
      end_array();
      return;
    case '"':
      advance();
      // Scanned, not skipped, so that malformed UTF-8 fails here just as it does in read_value.
      scan_string();
      return;
    case 'n':
      expect_literal("null");
      return;
    case 't':
      expect_literal("true");
      return;
    case 'f':
      expect_literal("false");
      return;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      // Converts the number for the sake of its range check: 1e400 fails here, while skip_value
      // steps over it.
      read_number();
      return;
    case -1:
      fail_peek("EOF while parsing a value");
    default:
      fail_peek("expected value");
  }
}

// Skipped values keep no stack frame per level (only the closing bracket of
// each open container), yet they count towards the depth limit like values
// that are read: whether a text is accepted must not depend on which members
// the reader happens to know.
void JsonCursor::skip_value() {
  take_colon();
  // Holds the closing bracket each open container waits for, innermost last. Its size stands in
  // for the depth, so remaining_depth_ stays as it was.
  std::string open_containers;
  // Containers this value may open: as many as open_container would allow.
  const auto depth_left = static_cast<std::size_t>(r_.remaining_depth_ - 1);
  // Each round takes one value or opens one container. In {"a":[1,{}],"b":2} the stack grows to
  // "}]", the empty object ends at once, the bracket and later the brace are popped, and the empty
  // stack ends the skip.
  for (;;) {
    // A value is expected here.
    switch (peek()) {
      case '"':
        advance();
        skip_string();
        break;
      case 'n': expect_literal("null"); break;
      case 't': expect_literal("true"); break;
      case 'f': expect_literal("false"); break;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        skip_number();
        break;
      case '[':
        // Tested before looking inside, so an empty container counts too. With 128 levels
        // remaining, 127 may be open and the next bracket fails, as in open_container.
        if (open_containers.size() == depth_left) fail_peek("recursion limit exceeded");
        advance();
        // An empty array is a finished value and is not pushed. One with elements is pushed, and
        // the outer loop then reads its first element.
        if (peek() == ']') {
          advance();
          break;
        }
        open_containers.push_back(']');
        continue;
      case '{': {
        if (open_containers.size() == depth_left) fail_peek("recursion limit exceeded");
        advance();
        int next = peek();
        if (next == '}') {
          advance();
          break;
        }
        if (next < 0) fail_peek("EOF while parsing an object");
        // Key and colon are consumed here, so the outer loop finds a value next, as it does in an
        // array.
        skip_key(next);
        open_containers.push_back('}');
        continue;
      }
      case -1:
        fail_peek("EOF while parsing a value");
      default:
        fail_peek("expected value");
    }
    // After a value: close what ends here, or move to the next element.
    for (;;) {
      if (open_containers.empty()) return;
      const char closing = open_containers.back();
      int next = peek();
      if (next == closing) {
        advance();
        open_containers.pop_back();
        // The container just closed is itself a finished value, so its parent is examined next;
        // "]]" closes two levels this way.
        continue;
      }
      if (next != ',') separator_failure(next, closing);
      advance();
      next = peek();
      if (next == closing) fail_peek("trailing comma");
      if (closing == '}') skip_key(next);
      // Leaves only the inner loop; the outer one reads the value after the comma.
      break;
    }
  }
}

// ---- The public reader --------------------------------------------------------

JsonReader::JsonReader(std::string_view text)
    : begin_(text.data()),
      cursor_(text.data()),
      end_(text.data() + text.size()),
      remaining_depth_(kJsonDepthLimit),
      text_is_utf8_(text::is_valid_utf8(text)) {}

// The reader keeps pointers into the text and no copy, so the bytes must outlive it.
JsonReader::JsonReader(std::span<const std::uint8_t> bytes)
    : JsonReader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}

int JsonReader::peek() {
  JsonCursor cursor(*this);
  // Takes the colon first, so the byte returned is the value's own. From then on the value must be
  // read or skipped explicitly, since next_key passes over an unread value only while its colon is
  // pending.
  cursor.take_colon();
  return cursor.peek();
}

bool JsonReader::read_null() {
  JsonCursor cursor(*this);
  cursor.take_colon();
  // Any other value stays in place for the next read, but a misspelt literal such as "nulx" throws
  // instead of returning false.
  if (cursor.peek() != 'n') return false;
  cursor.expect_literal("null");
  return true;
}

JsonReader::Form JsonReader::begin_record(std::string_view expected) {
  // The form tells the caller how to go on: next_key and end_object for an object, next_element
  // and end_array for an array.
  return JsonCursor(*this).open_record(expected) ? Form::kObject : Form::kArray;
}

void JsonReader::begin_object(std::string_view expected) { JsonCursor(*this).open_object(expected); }
void JsonReader::begin_array(std::string_view expected) { JsonCursor(*this).open_array(expected); }

std::optional<std::string_view> JsonReader::next_key() {
  // The view may lie in the reader's scratch, so a key needed after its value is read must be
  // copied.
  return JsonCursor(*this).next_key();
}

void JsonReader::end_object() { JsonCursor(*this).end_object(); }
bool JsonReader::next_element() { return JsonCursor(*this).next_element(); }
void JsonReader::end_array() { JsonCursor(*this).end_array(); }

std::string JsonReader::read_string(std::string_view expected) {
  JsonCursor cursor(*this);
  cursor.take_colon();
  return std::string(cursor.read_string_view(expected));
}

void JsonReader::read_string_into(std::string& out, std::string_view expected) {
  JsonCursor cursor(*this);
  cursor.take_colon();
  if (cursor.peek() != '"') cursor.fail_invalid_type(expected);
  cursor.advance();
  cursor.scan_string_into(out);
}

std::optional<std::string> JsonReader::read_optional_string(std::string_view expected) {
  return JsonCursor(*this).read_optional_string(expected);
}

bool JsonReader::read_bool() {
  JsonCursor cursor(*this);
  cursor.take_colon();
  return cursor.read_bool();
}

JsonNumber JsonCursor::read_number_value(std::string_view expected) {
  take_colon();
  int next = peek();
  // The first byte alone decides, so "-x" is reported as an invalid number and not as a wrong
  // type.
  if (next == '-' || (next >= '0' && next <= '9')) return read_number();
  if (next < 0) fail_peek("EOF while parsing a value");
  fail_invalid_type(expected);
}

std::uint64_t JsonReader::read_unsigned(std::string_view type_name, std::uint64_t max) {
  JsonCursor cursor(*this);
  JsonNumber number = cursor.read_number_value(type_name);
  // Doubles are a wrong type, negatives and values above `max` a wrong value. With a `max` of 255,
  // 1.0 fails as a type, and -1 and 256 as values. An integer beyond 64 bits was read as a double,
  // so it too fails as a type.
  if (number.kind == JsonNumber::Kind::kDouble) {
    cursor.fail_consumed(invalid_type(describe_number(number), type_name).message());
  }
  if (number.kind == JsonNumber::Kind::kSigned || number.unsigned_value > max) {
    cursor.fail_consumed(invalid_value(describe_number(number), type_name).message());
  }
  return number.unsigned_value;
}

double JsonReader::read_double() {
  JsonNumber number = JsonCursor(*this).read_number_value("f64");
  switch (number.kind) {
    // Integers are accepted as well; above 2^53 the conversion may round.
    case JsonNumber::Kind::kUnsigned: return static_cast<double>(number.unsigned_value);
    case JsonNumber::Kind::kSigned: return static_cast<double>(number.signed_value);
    case JsonNumber::Kind::kDouble: break;
  }
  return number.double_value;
}

std::optional<std::uint64_t> JsonReader::read_number_if_unsigned(std::string_view expected) {
  const JsonNumber number = JsonCursor(*this).read_number_value(expected);
  // The number has been consumed even when nothing is returned, so the caller can go on to the
  // next member. A value that is not a number throws.
  if (number.kind != JsonNumber::Kind::kUnsigned) return std::nullopt;
  return number.unsigned_value;
}

Json JsonReader::read_value() { return JsonCursor(*this).read_value(); }
void JsonReader::skip_value() { JsonCursor(*this).skip_value(); }
void JsonReader::check_value() { JsonCursor(*this).check_value(); }

void JsonReader::finish() {
  JsonCursor cursor(*this);
  // Only whitespace may remain: "5 6" fails at column 3.
  if (cursor.peek() >= 0) cursor.fail_peek("trailing characters");
}

void JsonReader::fail(const JsonError& error) { JsonCursor(*this).fail_with(error); }

void JsonReader::fail_invalid_type(std::string_view expected) { JsonCursor(*this).fail_invalid_type(expected); }

void JsonReader::fail_in_object(const JsonError& error) {
  JsonCursor cursor(*this);
  // Steps over a closing brace if it is next, so an error without a position lands on it: column 7
  // for {"a":1}.
  cursor.abandon_object();
  cursor.fail_with(error);
}

void JsonReader::fail_in_array(const JsonError& error) {
  JsonCursor cursor(*this);
  // Steps over the closing bracket, or over a comma and the whitespace after it. Giving up on "[1,
  // 2]" after the 1 reports column 4, just before the 2.
  cursor.abandon_array();
  cursor.fail_with(error);
}

// ---- Whole texts ----------------------------------------------------------------

Json parse_json(std::string_view text) {
  JsonReader reader(text);
  Json value = reader.read_value();
  // Without this, a text holding a second value after the first would be accepted.
  reader.finish();
  return value;
}

Json parse_json_bytes(std::span<const std::uint8_t> bytes) {
  return parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tarnwick::core
