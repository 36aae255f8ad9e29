// The one wording of record failures, shared by every typed reader.
#include <charconv>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "json_cursor.hpp"
#include "json_digits.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::core {
namespace {

// Code points that a found string shows as \u{...} although they are not
// control characters: invisible formatting characters and combining marks
// (which would otherwise merge with the quotation mark before them).
bool is_shown_escaped(std::uint32_t code_point) {
  // The first range is the C1 controls: the ASCII branch of describe_string escapes only bytes
  // below 0x80, so they have to be caught here, along with the soft hyphen (0xAD), zero-width and
  // direction marks and the byte order mark.
  return (code_point >= 0x80 && code_point <= 0x9F) || code_point == 0xAD ||
         (code_point >= 0x300 && code_point <= 0x36F) || (code_point >= 0x200B && code_point <= 0x200F) ||
         (code_point >= 0x2028 && code_point <= 0x202E) || (code_point >= 0x2060 && code_point <= 0x2064) ||
         code_point == 0xFEFF;
}

void append_hex_escape(std::string& out, std::uint32_t code_point) {
  char digits[8];
  auto result = std::to_chars(digits, digits + sizeof digits, code_point, 16);
  out.append("\\u{", 3);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
  out.push_back('}');
}

}  // namespace

std::string describe_string(std::string_view whole) {
  // The string may be a model's reply of any size: the text quotes its start.
  const std::string_view text = text::quoted_part(whole);
  std::string out = "string \"";
  for (std::size_t index = 0; index < text.size();) {
    unsigned char byte = static_cast<unsigned char>(text[index]);
    if (byte < 0x80) {
      ++index;
      // Each `continue` in this switch goes on with the enclosing loop, so `index` must already
      // have moved past the byte. Only bytes without a short escape reach the test below.
      switch (byte) {
        case '"': out.append("\\\""); continue;
        case '\\': out.append("\\\\"); continue;
        case '\n': out.append("\\n"); continue;
        case '\r': out.append("\\r"); continue;
        case '\t': out.append("\\t"); continue;
        case '\0': out.append("\\0"); continue;
        default: break;
      }
      if (byte < 0x20 || byte == 0x7F) {
        append_hex_escape(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      continue;
    }
    // Strings handed to the wording are valid UTF-8.
    const text::DecodedCodePoint character = text::decode_utf8_lenient_sequence_at(text, index);
    if (is_shown_escaped(character.code_point)) {
      append_hex_escape(out, character.code_point);
    } else {
      out.append(text.substr(index, character.length));
    }
    index += character.length;
  }
  out.push_back('"');
  // The note is built from the whole string, since `text` is already shortened, and it follows the
  // closing quotation mark so that it cannot be taken for quoted content.
  return out += text::cut_note(whole, "string");
}

// Plain decimal (never an exponent) with a decimal point always present:
// "1.0", "0.0000001", "1e300" as a 1 followed by 300 zeros and ".0".
std::string describe_double(double value) {
  std::string out = "floating point `";
  if (!std::isfinite(value)) {
    // NaN must be tested first: it compares false with everything, so `value > 0` alone would word
    // it as "-inf".
    out += std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf";
  } else {
    ShortestDigits shortest = shortest_digits(value);
    if (shortest.negative) out.push_back('-');
    const std::string_view digits(shortest.digits, shortest.length);
    // Signed on purpose: `point` can be negative, and compared with an unsigned length it would
    // turn into a huge number and take the first branch.
    const int length = static_cast<int>(shortest.length);
    const int point = shortest.point;
    // `point` counts the digits before the decimal point. Digits "15" with point 1 give 1.5; "1"
    // with point 1 gives 1.0; "1" with point 301 gives 1 and 300 zeros; "1" with point -6 gives
    // 0.0000001. Each branch also keeps the counts it casts to std::size_t from being negative.
    if (point >= length) {
      out.append(digits);
      out.append(static_cast<std::size_t>(point - length), '0');
      out.append(".0");
    } else if (point > 0) {
      out.append(digits.substr(0, static_cast<std::size_t>(point)));
      out.push_back('.');
      out.append(digits.substr(static_cast<std::size_t>(point)));
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits);
    }
  }
  out.push_back('`');
  return out;
}

std::string describe_number(const JsonNumber& number) {
  switch (number.kind) {
    case JsonNumber::Kind::kUnsigned: return "integer `" + std::to_string(number.unsigned_value) + "`";
    case JsonNumber::Kind::kSigned: return "integer `" + std::to_string(number.signed_value) + "`";
    // Leaves the switch for the return below, as would a kind added later without a case of its
    // own.
    case JsonNumber::Kind::kDouble: break;
  }
  return describe_double(number.double_value);
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned and signed integers are read separately because values above the signed 64-bit
    // maximum would come out negative through std::int64_t.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return describe_double(value.get<double>());
    case Json::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case Json::value_t::binary:
      // An integer kept as digits is stored as a binary value; it is worded like other integers,
      // while a binary value that yields no digits counts as a sequence.
      if (const std::string_view digits = big_integer_digits(value); !digits.empty()) {
        return "integer `" + std::string(digits) + "`";
      }
      return "sequence";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  // Reached only if type() returns something outside the enumerators above.
  return "null";
}

// Both parts go in verbatim, so `found` must arrive already worded, as the describe functions
// return it: "invalid type: integer `5`, expected ...".
JsonError invalid_type(std::string_view found, std::string_view expected) {
  std::string message = "invalid type: ";
  message.append(found).append(", expected ").append(expected);
  return JsonError(std::move(message));
}

JsonError invalid_value(std::string_view found, std::string_view expected) {
  std::string message = "invalid value: ";
  message.append(found).append(", expected ").append(expected);
  return JsonError(std::move(message));
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
  std::string message = "invalid length " + std::to_string(length) + ", expected ";
  message.append(expected);
  return JsonError(std::move(message));
}

JsonError missing_field(std::string_view field) {
  std::string message = "missing field `";
  message.append(field).push_back('`');
  return JsonError(std::move(message));
}

JsonError duplicate_field(std::string_view field) {
  std::string message = "duplicate field `";
  message.append(field).push_back('`');
  return JsonError(std::move(message));
}

JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string message = "unknown variant `";
  message.append(text::quoted_part(variant)).push_back('`');
  message.append(text::cut_note(variant, "variant"));
  // Returns early, as the list below would otherwise leave ", expected " with nothing after it.
  if (expected.empty()) {
    message.append(", there are no variants");
    return JsonError(std::move(message));
  }
  message.append(", expected ");
  // One name gives "expected `a`", two give "expected `a` or `b`", three give "expected one of
  // `a`, `b`, `c`".
  if (expected.size() > 2) message.append("one of ");
  for (std::size_t index = 0; index < expected.size(); ++index) {
    if (index > 0) message.append(expected.size() == 2 ? " or " : ", ");
    message.push_back('`');
    message.append(expected[index]).push_back('`');
  }
  return JsonError(std::move(message));
}

JsonError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  // The span only points into the caller's braced list. That is enough, because the names are
  // copied into the message before the call returns.
  return unknown_variant(variant, std::span<const std::string_view>(expected.begin(), expected.size()));
}

}  // namespace tarnwick::core
