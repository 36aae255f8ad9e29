// The first byte of a run that a JSON string cannot hold as it is: shared
// by the reader (where its string ends or needs decoding) and the writer
// (what it must escape). Private to the core component.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::core {

// The first byte in [p, end) that is a quotation mark, a reverse solidus or
// a control character; `end` if none. Knows nothing of the bytes passed over
// (for texts already known to be UTF-8).
inline const char* find_special(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(bytes, control_max), bytes));
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    unsigned char byte = static_cast<unsigned char>(*p);
    if (byte == '"' || byte == '\\' || byte < 0x20) return p;
  }
  return end;
}

}  // namespace tarnwick::core
