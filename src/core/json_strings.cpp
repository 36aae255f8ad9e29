// The string kernels of the reader: scanning a string to its closing quote
// sixteen bytes at a time, unescaping, and checking UTF-8.
//
// UTF-8 is checked over the raw bytes once the string has ended (escapes are
// ASCII and decode to well-formed UTF-8, so the raw bytes are well-formed
// exactly when the unescaped string is). A malformed string is therefore
// reported at its closing quote, after any failure of its escapes.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_cursor.hpp"
#include "tarnwick/core/utf8.hpp"

namespace tarnwick::core {
namespace {

constexpr const char* kEofInString = "EOF while parsing a string";
constexpr const char* kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";

// The first byte in [p, end) that is a quotation mark, a reverse solidus or
// a control character; `end` if none. ORs every byte passed over into
// `seen` (bit 7 set: the run holds non-ASCII bytes).
inline const char* find_special(const char* p, const char* end, unsigned& seen) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  __m128i passed = _mm_setzero_si128();
  while (end - p >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(bytes, control_max), bytes));
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) {
      // Only the bytes before the special one count as passed over.
      unsigned index = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
      unsigned high = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(passed, bytes)));
      unsigned high_before = static_cast<unsigned>(_mm_movemask_epi8(passed)) | (high & ((1u << index) - 1));
      if (high_before != 0) seen |= 0x80u;
      return p + index;
    }
    passed = _mm_or_si128(passed, bytes);
    p += 16;
  }
  seen |= static_cast<unsigned>(_mm_movemask_epi8(passed)) != 0 ? 0x80u : 0u;
#endif
  for (; p != end; ++p) {
    unsigned char byte = static_cast<unsigned char>(*p);
    if (byte == '"' || byte == '\\' || byte < 0x20) return p;
    seen |= byte;
  }
  return end;
}

inline int hex_value(char digit) noexcept {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

std::size_t encode_utf8(char* bytes, std::uint32_t code_point) {
  if (code_point < 0x80) {
    bytes[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
    bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
  bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  bytes[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

// Unescaping from the first reverse solidus. Works on a local position (the
// output's stores cannot alias it) and hands it back on success and failure.
class EscapedString {
 public:
  EscapedString(JsonCursor& cursor, const char*& reader_position, const char* end)
      : cursor_(cursor), reader_position_(reader_position), p_(reader_position), end_(end) {}

  // The OR of the raw bytes passed over (bit 7: non-ASCII).
  unsigned seen() const noexcept { return seen_; }

  // From a reverse solidus at the position: unescapes into `out` up to the
  // closing quote, and leaves the position after it. Runs between escapes
  // are copied sixteen bytes at a time straight into the output's storage,
  // which is kept at least one block and one escape ahead of the end.
  void unescape_into(std::string& out) {
    std::size_t length = out.size();
    for (;;) {
      ++p_;  // the reverse solidus
      ensure_room(out, length);
      length += read_escape(out.data() + length);
      length += copy_run(out, length);
      if (p_ == end_) fail(kEofInString);
      if (*p_ == '"') {
        out.resize(length);
        reader_position_ = p_ + 1;
        return;
      }
      if (*p_ != '\\') {
        ++p_;
        fail(kControlInString);
      }
    }
  }

 private:
  [[noreturn]] void fail(const char* message) {
    reader_position_ = p_;
    cursor_.fail_consumed(message);
  }

  std::uint32_t read_hex4() {
    if (end_ - p_ < 4) {
      p_ = end_;
      fail(kEofInString);
    }
    std::uint32_t value = 0;
    for (int digit_idx = 0; digit_idx < 4; ++digit_idx) {
      int digit = hex_value(*p_++);
      if (digit < 0) fail("invalid escape");
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  // One block of raw bytes and one decoded escape.
  static constexpr std::size_t kRoom = 16 + 4;

  // Grows the output (its size is its room; the caller trims it at the end)
  // so that kRoom bytes fit after `used`.
  static void ensure_room(std::string& out, std::size_t used) {
    if (out.size() < used + kRoom) out.resize(std::max(used + kRoom, out.size() * 2));
  }

  // Copies the bytes from the position up to the next special byte to
  // out[length...]; returns how many.
  std::size_t copy_run(std::string& out, std::size_t length) {
    std::size_t copied = 0;
    for (;;) {
      ensure_room(out, length + copied);
      char* dst = out.data() + length + copied;
#if defined(__SSE2__)
      if (end_ - p_ >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bytes);
        __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        if (mask == 0) {
          if (high != 0) seen_ |= 0x80u;
          p_ += 16;
          copied += 16;
          continue;
        }
        const unsigned index = static_cast<unsigned>(__builtin_ctz(mask));
        if ((high & ((1u << index) - 1)) != 0) seen_ |= 0x80u;
        p_ += index;
        return copied + index;
      }
#endif
      // Fewer than sixteen bytes are left in the text: the room suffices.
      while (p_ != end_) {
        const unsigned char byte = static_cast<unsigned char>(*p_);
        if (byte == '"' || byte == '\\' || byte < 0x20) break;
        seen_ |= byte;
        *dst++ = static_cast<char>(byte);
        ++p_;
        ++copied;
      }
      return copied;
    }
  }

  // Decodes the escape after a reverse solidus into dst (room for four
  // bytes); returns how many bytes it wrote.
  std::size_t read_escape(char* dst) {
    if (p_ == end_) fail(kEofInString);
    char kind = *p_++;
    switch (kind) {
      case '"': *dst = '"'; return 1;
      case '\\': *dst = '\\'; return 1;
      case '/': *dst = '/'; return 1;
      case 'b': *dst = '\b'; return 1;
      case 'f': *dst = '\f'; return 1;
      case 'n': *dst = '\n'; return 1;
      case 'r': *dst = '\r'; return 1;
      case 't': *dst = '\t'; return 1;
      case 'u': break;
      default: fail("invalid escape");
    }
    std::uint32_t unit = read_hex4();
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (p_ == end_) fail(kEofInString);
      if (*p_ != '\\') fail("unexpected end of hex escape");
      ++p_;
      if (p_ == end_) fail(kEofInString);
      if (*p_++ != 'u') fail("unexpected end of hex escape");
      std::uint32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return encode_utf8(dst, unit);
  }

  JsonCursor& cursor_;
  const char*& reader_position_;
  unsigned seen_ = 0;  // the OR of the bytes passed over
  const char* p_;
  const char* end_;
};

}  // namespace

// Both scans stop at the first special byte; a plain string ends there.
// UTF-8 is checked only when a non-ASCII byte was passed over.
std::string_view JsonCursor::scan_string() {
  const char* start = r_.cursor_;
  const char* end = r_.end_;
  unsigned seen = 0;
  const char* stop = find_special(start, end, seen);
  std::string_view result;
  if (stop != end && *stop == '"') {
    r_.cursor_ = stop + 1;
    result = std::string_view(start, static_cast<std::size_t>(stop - start));
  } else {
    seen |= scan_special(start, stop, r_.scratch_);
    result = r_.scratch_;
  }
  if (seen >= 0x80 && !r_.text_is_utf8_ && !is_valid_utf8(std::string_view(start, static_cast<std::size_t>(r_.cursor_ - 1 - start)))) fail_consumed("invalid unicode code point");
  return result;
}

void JsonCursor::scan_string_into(std::string& out) {
  const char* start = r_.cursor_;
  const char* end = r_.end_;
  unsigned seen = 0;
  const char* stop = find_special(start, end, seen);
  out.append(start, static_cast<std::size_t>(stop - start));
  if (stop != end && *stop == '"') {
    r_.cursor_ = stop + 1;
  } else {
    seen |= scan_special(start, stop, out, /*append=*/true);
  }
  if (seen >= 0x80 && !r_.text_is_utf8_ && !is_valid_utf8(std::string_view(start, static_cast<std::size_t>(r_.cursor_ - 1 - start)))) fail_consumed("invalid unicode code point");
}

// At the first special byte of a string that is not its closing quote: the
// end of the text, a control character or an escape. Returns the OR of the
// bytes passed over after it.
unsigned JsonCursor::scan_special(const char* start, const char* stop, std::string& out, bool append) {
  r_.cursor_ = stop;
  if (stop == r_.end_) fail_consumed(kEofInString);
  if (*stop != '\\') {
    r_.cursor_ = stop + 1;
    fail_consumed(kControlInString);
  }
  if (!append) out.assign(start, stop);
  EscapedString escaped(*this, r_.cursor_, r_.end_);
  escaped.unescape_into(out);
  return escaped.seen();
}

void JsonCursor::skip_string() {
  const char* p = r_.cursor_;
  const char* end = r_.end_;
  auto fail = [&](const char* message) {
    r_.cursor_ = p;
    fail_consumed(message);
  };
  unsigned seen = 0;  // skipped strings are not checked for UTF-8
  for (;;) {
    p = find_special(p, end, seen);
    if (p == end) fail(kEofInString);
    char byte = *p++;
    if (byte == '"') break;
    if (byte != '\\') fail(kControlInString);
    if (p == end) fail(kEofInString);
    switch (*p++) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        for (int digit_idx = 0; digit_idx < 4; ++digit_idx) {
          if (p == end) fail(kEofInString);
          if (hex_value(*p++) < 0) fail("invalid escape");
        }
        break;
      default:
        fail("invalid escape");
    }
  }
  r_.cursor_ = p;
}

}  // namespace tarnwick::core
