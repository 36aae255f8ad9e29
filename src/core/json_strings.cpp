// The string kernels of the reader: scanning a string to its closing quote,
// unescaping, and checking UTF-8, sixteen bytes at a time while the bytes
// need no attention.
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_cursor.hpp"

namespace tarnwick::core {
namespace {

constexpr const char* kEofInString = "EOF while parsing a string";
constexpr const char* kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";

// The first byte in [p, end) that is a quotation mark, a reverse solidus, a
// control character or (when `stop_on_non_ascii`) not ASCII; `end` if none.
template <bool kStopOnNonAscii>
inline const char* find_special(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i control_max = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
    if constexpr (kStopOnNonAscii) {
      // Signed compare: bytes from 0x80 up are negative, so this also
      // catches every non-ASCII byte.
      special = _mm_or_si128(special, _mm_cmplt_epi8(bytes, space));
    } else {
      special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(bytes, control_max), bytes));
    }
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    unsigned char byte = static_cast<unsigned char>(*p);
    if (byte == '"' || byte == '\\' || byte < 0x20) return p;
    if (kStopOnNonAscii && byte >= 0x80) return p;
  }
  return end;
}

// The length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or
// 0 when it is not one: overlong forms, surrogates and values above
// U+10FFFF are refused.
inline std::size_t utf8_sequence_length(const char* p, const char* end) noexcept {
  auto byte_at = [&](std::size_t index) -> unsigned {
    return p + index < end ? static_cast<unsigned char>(p[index]) : 0u;
  };
  unsigned lead = byte_at(0);
  auto is_continuation = [](unsigned byte) { return (byte & 0xC0u) == 0x80u; };
  if (lead >= 0xC2 && lead <= 0xDF) return is_continuation(byte_at(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned second = byte_at(1);
    unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned high = lead == 0xED ? 0x9F : 0xBF;
    if (second < low || second > high) return 0;
    return is_continuation(byte_at(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned second = byte_at(1);
    unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high) return 0;
    return is_continuation(byte_at(2)) && is_continuation(byte_at(3)) ? 4 : 0;
  }
  return 0;
}

inline int hex_value(char digit) noexcept {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  char bytes[4];
  std::size_t length;
  if (code_point < 0x80) {
    bytes[0] = static_cast<char>(code_point);
    length = 1;
  } else if (code_point < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
    bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    length = 2;
  } else if (code_point < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    length = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    length = 4;
  }
  out.append(bytes, length);
}

}  // namespace

// Scans from the cursor (just after an opening quote) to the closing quote.
// Without escapes the result is a view of the text; the first escape moves
// the work into `out`. UTF-8 is checked on the way, but a malformed sequence
// is reported only once the string has ended, at its closing quote.
namespace {

class StringScanner {
 public:
  StringScanner(JsonCursor& cursor, const char*& position, const char* text_end)
      : cursor_(cursor), p_(position), end_(text_end) {}

  // Returns true when the string ended without an escape (the view is
  // [start, p - 1)), false when an escape was met at p (not consumed).
  bool scan_plain() {
    for (;;) {
      p_ = find_special<true>(p_, end_);
      if (p_ == end_) fail_at_end();
      unsigned char byte = static_cast<unsigned char>(*p_);
      if (byte == '"') {
        ++p_;
        return true;
      }
      if (byte == '\\') return false;
      if (byte < 0x20) fail_control();
      std::size_t length = utf8_sequence_length(p_, end_);
      if (length == 0) {
        utf8_ok_ = false;
        ++p_;
      } else {
        p_ += length;
      }
    }
  }

  // From an escape at p: unescapes into `out` up to and past the closing quote.
  void scan_escaped(std::string& out) {
    for (;;) {
      // p_ is at a reverse solidus.
      ++p_;
      read_escape(out);
      const char* run = p_;
      for (;;) {
        p_ = find_special<true>(p_, end_);
        if (p_ == end_) fail_at_end();
        unsigned char byte = static_cast<unsigned char>(*p_);
        if (byte == '"' || byte == '\\') break;
        if (byte < 0x20) fail_control();
        std::size_t length = utf8_sequence_length(p_, end_);
        if (length == 0) {
          utf8_ok_ = false;
          ++p_;
        } else {
          p_ += length;
        }
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (*p_ == '"') {
        ++p_;
        return;
      }
    }
  }

  bool utf8_ok() const noexcept { return utf8_ok_; }

 private:
  [[noreturn]] void fail_at_end() {
    p_ = end_;
    cursor_.fail_consumed(kEofInString);
  }
  [[noreturn]] void fail_control() {
    ++p_;
    cursor_.fail_consumed(kControlInString);
  }
  // The failure is placed where the scan stands (p_ is the reader's cursor).
  [[noreturn]] void fail_here(const char* message) {
    cursor_.fail_consumed(message);
  }
  std::uint32_t read_hex4() {
    if (end_ - p_ < 4) {
      p_ = end_;
      fail_here(kEofInString);
    }
    std::uint32_t value = 0;
    for (int digit_idx = 0; digit_idx < 4; ++digit_idx) {
      int digit = hex_value(*p_++);
      if (digit < 0) fail_here("invalid escape");
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  void read_escape(std::string& out) {
    if (p_ == end_) fail_here(kEofInString);
    char kind = *p_++;
    switch (kind) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: fail_here("invalid escape");
    }
    std::uint32_t unit = read_hex4();
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (p_ == end_) fail_here(kEofInString);
      if (*p_ != '\\') fail_here("unexpected end of hex escape");
      ++p_;
      if (p_ == end_) fail_here(kEofInString);
      if (*p_++ != 'u') fail_here("unexpected end of hex escape");
      std::uint32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
  }

  JsonCursor& cursor_;
  const char*& p_;
  const char* end_;
  bool utf8_ok_ = true;
};

}  // namespace

std::string_view JsonCursor::scan_string() {
  const char* start = r_.cursor_;
  StringScanner scanner(*this, r_.cursor_, r_.end_);
  std::string_view result;
  if (scanner.scan_plain()) {
    result = std::string_view(start, static_cast<std::size_t>(r_.cursor_ - 1 - start));
  } else {
    std::string& out = r_.scratch_;
    out.assign(start, r_.cursor_);
    scanner.scan_escaped(out);
    result = out;
  }
  if (!scanner.utf8_ok()) fail_consumed("invalid unicode code point");
  return result;
}

void JsonCursor::scan_string_into(std::string& out) {
  const char* start = r_.cursor_;
  StringScanner scanner(*this, r_.cursor_, r_.end_);
  if (scanner.scan_plain()) {
    out.append(start, static_cast<std::size_t>(r_.cursor_ - 1 - start));
  } else {
    out.append(start, r_.cursor_);
    scanner.scan_escaped(out);
  }
  if (!scanner.utf8_ok()) fail_consumed("invalid unicode code point");
}

void JsonCursor::skip_string() {
  const char*& p = r_.cursor_;
  const char* end = r_.end_;
  for (;;) {
    p = find_special<false>(p, end);
    if (p == end) fail_consumed(kEofInString);
    char byte = *p++;
    if (byte == '"') return;
    if (byte != '\\') fail_consumed(kControlInString);
    if (p == end) fail_consumed(kEofInString);
    char kind = *p++;
    switch (kind) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        for (int digit_idx = 0; digit_idx < 4; ++digit_idx) {
          if (p == end) fail_consumed(kEofInString);
          if (hex_value(*p++) < 0) fail_consumed("invalid escape");
        }
        break;
      default:
        fail_consumed("invalid escape");
    }
  }
}

}  // namespace tarnwick::core
