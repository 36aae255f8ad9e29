#include "tarnwick/core/utf8.hpp"

namespace tarnwick::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The bytes that may follow `lead` as its second byte, and how many
// continuation bytes the sequence has; none for a byte that starts nothing.
struct Lead {
  unsigned char low = 0;
  unsigned char high = 0;
  int continuations = 0;
};

Lead lead_of(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {0x80, 0xBF, 1};
  if (byte == 0xE0) return {0xA0, 0xBF, 2};
  if (byte == 0xED) return {0x80, 0x9F, 2};  // no surrogates
  if (byte >= 0xE1 && byte <= 0xEF) return {0x80, 0xBF, 2};
  if (byte == 0xF0) return {0x90, 0xBF, 3};  // no overlong forms
  if (byte == 0xF4) return {0x80, 0x8F, 3};  // nothing above U+10FFFF
  if (byte >= 0xF1 && byte <= 0xF3) return {0x80, 0xBF, 3};
  return {};
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 16);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
      ++at;
      continue;
    }
    const Lead lead = lead_of(byte);
    std::size_t next = at + 1;
    bool is_whole = lead.continuations > 0;
    for (int count = 0; is_whole && count < lead.continuations; ++count) {
      const unsigned char low = count == 0 ? lead.low : 0x80;
      const unsigned char high = count == 0 ? lead.high : 0xBF;
      if (next >= bytes.size() || static_cast<unsigned char>(bytes[next]) < low ||
          static_cast<unsigned char>(bytes[next]) > high) {
        is_whole = false;
      } else {
        ++next;
      }
    }
    if (is_whole) {
      text.append(bytes.substr(at, next - at));
    } else {
      text.append(kReplacement);
    }
    at = next;
  }
  return text;
}

}  // namespace tarnwick::core
