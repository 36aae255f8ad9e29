// The compact writer. Its bytes are persisted and hashed: every rule here is
// part of a stored format.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "json_digits.hpp"
#include "json_special.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::core {
namespace {

// Whether [p, p + size) holds a byte that must be escaped. Every byte is
// looked at within a block of sixteen: short strings in one block made of
// two overlapping loads, long ones block by block with a last block that
// overlaps the one before (never reading outside the string).
inline bool needs_escape(const char* p, std::size_t size) noexcept {
#if defined(__SSE2__)
  const auto has_special = [](__m128i bytes) {
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes));
    return _mm_movemask_epi8(special) != 0;
  };
  if (size >= 16) {
    const char* const last = p + size - 16;
    for (; p < last; p += 16) {
      if (has_special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) return true;
    }
    return has_special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last)));
  }
  if (size >= 8) {
    const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + size - 8));
    return has_special(_mm_unpacklo_epi64(head, tail));
  }
  if (size >= 4) {
    std::int32_t head;
    std::int32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + size - 4, 4);
    return has_special(_mm_set_epi32(head, head, tail, head));
  }
#endif
  for (const char* end = p + size; p != end; ++p) {
    const unsigned char byte = static_cast<unsigned char>(*p);
    if (byte == '"' || byte == '\\' || byte < 0x20) return true;
  }
  return false;
}

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\r': out.append("\\r", 2); return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// From this length on a string's room is taken before it is written. Grown
// by doubling as it is written, a text of megabytes would take up to twice
// its bytes, and three times while it moves; the room taken whole also
// leaves kRoomAfterLongString for what usually follows it (the rest of the
// object it is in), which would otherwise double it once more.
constexpr std::size_t kReservedFromBytes = std::size_t{64} << 10;
constexpr std::size_t kRoomAfterLongString = std::size_t{4} << 10;

// The bytes [p, end) take once escaped, quotes not counted.
std::size_t escaped_size(const char* p, const char* end) noexcept {
  std::size_t size = static_cast<std::size_t>(end - p);
  for (;;) {
    const char* special = find_special(p, end);
    if (special == end) return size;
    switch (static_cast<unsigned char>(*special)) {
      case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': size += 1; break;
      default: size += 5;  // \u00XX
    }
    p = special + 1;
  }
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  const bool is_escaped = needs_escape(text.data(), text.size());
  if (text.size() >= kReservedFromBytes) {
    const std::size_t size = is_escaped ? escaped_size(text.data(), text.data() + text.size()) : text.size();
    out.reserve(out.size() + size + 2 + kRoomAfterLongString);
  }
  if (!is_escaped) {
    // Most strings have nothing to escape: copied whole, with their quotes.
    const std::size_t used = out.size();
    out.append(text.size() + 2, '"');
    if (!text.empty()) std::memcpy(out.data() + used + 1, text.data(), text.size());
    return;
  }
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

void append_json_escaped(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* special = find_special(p, end);
    out.append(p, static_cast<std::size_t>(special - p));
    if (special == end) break;
    append_escape(out, static_cast<unsigned char>(*special));
    p = special + 1;
  }
}

void write_json_unsigned(std::string& out, std::uint64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

void write_json_signed(std::string& out, std::int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

namespace {

// Shortest round-trip digits, laid out as: plain with ".0" up to 16 integer
// digits ("12340000000.0"), a decimal point inside ("12.34"), a leading
// "0." down to 10^-5 ("0.001234"), else an exponent without '+' or padding
// ("1e16", "1.5e-7").
template <typename Floating>
void write_shortest(std::string& out, Floating value) {
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  ShortestDigits shortest = shortest_digits(value);
  if (shortest.negative) out.push_back('-');
  const std::string_view digits(shortest.digits, shortest.length);
  const int length = static_cast<int>(shortest.length);
  const int point = shortest.point;  // value = 0.digits * 10^point
  if (length <= point && point <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - length), '0');
    out.append(".0", 2);
  } else if (0 < point && point <= 16) {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(point)));
  } else if (-5 < point && point <= 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    write_json_signed(out, point - 1);
  }
}

}  // namespace

void write_json_double(std::string& out, double value) { write_shortest(out, value); }

void write_json_float(std::string& out, float value) { write_shortest(out, value); }

namespace {

// The one walk of a value, for write_json (a Spill that keeps everything)
// and write_json_pieces (one that hands full pieces on): `spill.string`
// writes a string value, `spill.after` runs after each element and member.
template <class Spill>
void write_value(std::string& out, const Json& value, Spill& spill) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("null", 4);
      return;
    case Json::value_t::boolean:
      if (value.get<bool>()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Json::value_t::number_unsigned:
      write_json_unsigned(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      write_json_signed(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_float:
      write_json_double(out, value.get<double>());
      return;
    case Json::value_t::string:
      spill.string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element, spill);
        spill.after(out);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      // The object map is ordered by key in byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, key);
        out.push_back(':');
        write_value(out, member, spill);
        spill.after(out);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
      if (const std::string_view digits = big_integer_digits(value); !digits.empty()) {
        out.append(digits);
        return;
      }
      // Never produced by the reader; written as the array of its bytes.
      out.push_back('[');
      {
        bool first = true;
        for (std::uint8_t byte : value.get_binary()) {
          if (!first) out.push_back(',');
          first = false;
          write_json_unsigned(out, byte);
        }
      }
      out.push_back(']');
      return;
  }
}

struct KeepAll {
  static void string(std::string& out, std::string_view text) { write_json_string(out, text); }
  static void after(std::string&) {}
};

struct HandOnPieces {
  std::size_t piece_bytes;
  const std::function<void(std::string_view)>& sink;

  void after(std::string& out) {
    if (out.size() < piece_bytes) return;
    sink(out);
    out.clear();
  }
  void string(std::string& out, std::string_view text) {
    if (text.size() < piece_bytes) return write_json_string(out, text);
    out.push_back('"');
    while (!text.empty()) {
      const std::string_view slice = text.substr(0, piece_bytes);
      text.remove_prefix(slice.size());
      append_json_escaped(out, slice);
      after(out);
    }
    out.push_back('"');
  }
};

}  // namespace

void write_json(std::string& out, const Json& value) {
  KeepAll spill;
  write_value(out, value, spill);
}

void write_json_pieces(const Json& value, std::size_t piece_bytes, const std::function<void(std::string_view)>& sink) {
  std::string out;
  HandOnPieces spill{std::max<std::size_t>(piece_bytes, 1), sink};
  write_value(out, value, spill);
  if (!out.empty()) sink(out);
}

Json big_integer_json(std::string_view digits) {
  return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), kBigIntegerSubtype);
}

std::string_view big_integer_digits(const Json& value) noexcept {
  if (!value.is_binary()) return {};
  const Json::binary_t& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kBigIntegerSubtype) return {};
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

}  // namespace tarnwick::core
