// The compact writer. Its bytes are persisted and hashed: every rule here is
// part of a stored format.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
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

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  if (!needs_escape(text.data(), text.size())) {
    // Most strings have nothing to escape: copied whole, with their quotes.
    const std::size_t used = out.size();
    out.append(text.size() + 2, '"');
    if (!text.empty()) std::memcpy(out.data() + used + 1, text.data(), text.size());
    return;
  }
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* special = find_special(p, end);
    out.append(p, static_cast<std::size_t>(special - p));
    if (special == end) break;
    append_escape(out, static_cast<unsigned char>(*special));
    p = special + 1;
  }
  out.push_back('"');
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

void write_json(std::string& out, const Json& value) {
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
      write_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, element);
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
        write_json(out, member);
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
