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
#include "json_special.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::core {
namespace {

constexpr const char* kEofInString = "EOF while parsing a string";
constexpr const char* kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";

// As find_special (json_special.hpp), ORing every byte passed over into
// `seen` (bit 7 set: the run holds non-ASCII bytes).
inline const char* find_special_seeing(const char* p, const char* end, unsigned& seen) noexcept {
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

// Unescaping from the first reverse solidus up to the closing quote. Runs
// between escapes are copied sixteen bytes at a time straight into the
// output's storage, which is kept at least one block and one escape ahead of
// the write position. Everything lives in locals: stores into the output
// cannot alias them, so nothing is reloaded per block.
class Unescaper {
 public:
  Unescaper(JsonCursor& cursor, const char* end) : cursor_(cursor), end_(end) {}

  // `p` is at a reverse solidus; appends the unescaped rest of the string to
  // `out` and returns the position after the closing quote. `seen` gets the
  // OR of the raw bytes passed over (bit 7: non-ASCII).
  const char* run(const char* p, std::string& out, unsigned& seen) {
    const char* const end = end_;
    std::size_t used = out.size();
    out.resize(std::max(used + kRoom, used * 2));
    char* buffer = out.data();
    char* dst = buffer + used;
    char* limit = buffer + out.size();
    auto make_room = [&] {
      if (limit - dst >= static_cast<std::ptrdiff_t>(kRoom)) return;
      const std::size_t written = static_cast<std::size_t>(dst - buffer);
      out.resize(std::max(written + kRoom, out.size() * 2));
      buffer = out.data();
      dst = buffer + written;
      limit = buffer + out.size();
    };
    unsigned passed = 0;
    for (;;) {
      ++p;  // the reverse solidus
      make_room();
      if (p == end) fail(end, kEofInString);
      switch (*p++) {
        case '"': *dst++ = '"'; break;
        case '\\': *dst++ = '\\'; break;
        case '/': *dst++ = '/'; break;
        case 'b': *dst++ = '\b'; break;
        case 'f': *dst++ = '\f'; break;
        case 'n': *dst++ = '\n'; break;
        case 'r': *dst++ = '\r'; break;
        case 't': *dst++ = '\t'; break;
        case 'u': p = read_unicode_escape(p, dst); break;
        default: fail(p, "invalid escape");
      }
      // The run up to the next special byte.
      for (;;) {
        make_room();
#if defined(__SSE2__)
        if (end - p >= 16) {
          const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bytes);
          __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                         _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
          special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes));
          const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
          const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
          if (mask == 0) {
            passed |= high;
            p += 16;
            dst += 16;
            continue;
          }
          const unsigned index = static_cast<unsigned>(__builtin_ctz(mask));
          passed |= high & ((1u << index) - 1);
          p += index;
          dst += index;
          break;
        }
#endif
        // Fewer than sixteen bytes are left in the text: the room suffices.
        while (p != end) {
          const unsigned char byte = static_cast<unsigned char>(*p);
          if (byte == '"' || byte == '\\' || byte < 0x20) break;
          passed |= byte >> 7;
          *dst++ = static_cast<char>(byte);
          ++p;
        }
        break;
      }
      if (p == end) fail(end, kEofInString);
      if (*p == '"') {
        out.resize(static_cast<std::size_t>(dst - buffer));
        if (passed != 0) seen |= 0x80u;
        return p + 1;
      }
      if (*p != '\\') fail(p + 1, kControlInString);
    }
  }

 private:
  // One block of raw bytes and one decoded escape.
  static constexpr std::size_t kRoom = 16 + 4;

  [[noreturn]] void fail(const char* position, const char* message) { cursor_.fail_at(position, message); }

  std::uint32_t read_hex4(const char*& p) {
    if (end_ - p < 4) fail(end_, kEofInString);
    std::uint32_t value = 0;
    for (int digit_idx = 0; digit_idx < 4; ++digit_idx) {
      int digit = hex_value(*p++);
      if (digit < 0) fail(p, "invalid escape");
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  // After "\u": decodes the escape (a surrogate pair takes two) into dst.
  const char* read_unicode_escape(const char* p, char*& dst) {
    std::uint32_t unit = read_hex4(p);
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail(p, "lone leading surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (p == end_) fail(p, kEofInString);
      if (*p != '\\') fail(p, "unexpected end of hex escape");
      ++p;
      if (p == end_) fail(p, kEofInString);
      if (*p++ != 'u') fail(p, "unexpected end of hex escape");
      std::uint32_t low = read_hex4(p);
      if (low < 0xDC00 || low > 0xDFFF) fail(p, "lone leading surrogate in hex escape");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    dst += text::encode_utf8(dst, unit);
    return p;
  }

  JsonCursor& cursor_;
  const char* end_;
};

}  // namespace

// Both scans stop at the first special byte; a plain string ends there.
// UTF-8 is checked only when a non-ASCII byte was passed over.
std::string_view JsonCursor::scan_long_string() {
  const char* start = r_.cursor_;
  const char* end = r_.end_;
  unsigned seen = 0;
  const char* stop = r_.text_is_utf8_ ? find_special(start, end) : find_special_seeing(start, end, seen);
  std::string_view result;
  if (stop != end && *stop == '"') {
    r_.cursor_ = stop + 1;
    result = std::string_view(start, static_cast<std::size_t>(stop - start));
  } else {
    seen |= scan_special(start, stop, r_.scratch_);
    result = r_.scratch_;
  }
  if (seen >= 0x80 && !r_.text_is_utf8_ && !text::is_valid_utf8(std::string_view(start, static_cast<std::size_t>(r_.cursor_ - 1 - start)))) fail_consumed("invalid unicode code point");
  return result;
}

void JsonCursor::scan_string_into(std::string& out) {
  const char* start = r_.cursor_;
  const char* end = r_.end_;
  unsigned seen = 0;
  const char* stop = r_.text_is_utf8_ ? find_special(start, end) : find_special_seeing(start, end, seen);
  out.append(start, static_cast<std::size_t>(stop - start));
  if (stop != end && *stop == '"') {
    r_.cursor_ = stop + 1;
  } else {
    seen |= scan_special(start, stop, out, /*append=*/true);
  }
  if (seen >= 0x80 && !r_.text_is_utf8_ && !text::is_valid_utf8(std::string_view(start, static_cast<std::size_t>(r_.cursor_ - 1 - start)))) fail_consumed("invalid unicode code point");
}

// At the first special byte of a string that is not its closing quote: the
// end of the text, a control character or an escape. Returns the OR of the
// bytes passed over after it.
unsigned JsonCursor::scan_special(const char* start, const char* stop, std::string& out, bool append) {
  if (stop == r_.end_) fail_at(stop, kEofInString);
  if (*stop != '\\') fail_at(stop + 1, kControlInString);
  if (!append) out.assign(start, stop);
  unsigned seen = 0;
  r_.cursor_ = Unescaper(*this, r_.end_).run(stop, out, seen);
  return seen;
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
    p = find_special_seeing(p, end, seen);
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
