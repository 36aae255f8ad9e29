/*
 * Copies valid UTF-8 unchanged and otherwise rebuilds it unit by unit, writing one U+FFFD per
 * ill-formed unit, so the bytes E2 82 41 become U+FFFD and "A".
 */
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::text {

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size() + 16);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Unit unit = read_utf8_unit(bytes, at);
    if (unit.is_valid) {
      text.append(bytes.substr(at, unit.length));
    } else {
      text.append(kReplacement);
    }
    at += unit.length;
  }
  return text;
}

}  // namespace tarnwick::text
