// Strict Base64 in its four forms. An accepted text has exactly one encoding,
// so its length and its decoded length must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/text/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnwick::text::Base64Alphabet;
  using tarnwick::text::Base64Padding;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  for (const Base64Alphabet alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    if (!tarnwick::text::decode_base64(text, out, alphabet, Base64Padding::kForbidden)) {
      if (out.size() != size * 3 / 4) std::abort();
    }
    if (!tarnwick::text::decode_base64(text, out, alphabet, Base64Padding::kRequired)) {
      const std::size_t padding = size == 0 ? 0 : text.back() == '=' ? (text[size - 2] == '=' ? 2 : 1) : 0;
      if (out.size() != size / 4 * 3 - padding) std::abort();
    }
  }
  return 0;
}
