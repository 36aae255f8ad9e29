#include "tarnwick/resilience/transient.hpp"

#include <array>
#include <string_view>

#include "tarnwick/core/error.hpp"

namespace tarnwick::resilience {
namespace {

// The shapes the providers give their failures: a status line's number and
// the space before its reason phrase, or the transport's own words. A 429 is
// already RateLimited; every other status (501 and all 4xx) is terminal.
constexpr std::array<std::string_view, 8> kTransientPatterns = {
    "500 ", "502 ", "503 ", "504 ", "connection reset", "connection closed", "connect error", "send: ",
};

char ascii_lower(char byte) noexcept { return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte; }

// Whether `pattern` (already lower case) occurs in `text` with the text's
// ASCII capitals read as small letters; every other byte compares as is.
bool contains_folded(std::string_view text, std::string_view pattern) noexcept {
  if (pattern.size() > text.size()) return false;
  for (std::size_t start = 0; start + pattern.size() <= text.size(); ++start) {
    std::size_t offset = 0;
    while (offset < pattern.size() && ascii_lower(text[start + offset]) == pattern[offset]) ++offset;
    if (offset == pattern.size()) return true;
  }
  return false;
}

}  // namespace

bool is_transient(const core::Error& error) noexcept {
  switch (error.kind()) {
    case core::ErrorKind::kRateLimited:
    case core::ErrorKind::kTimeout:
      return true;
    case core::ErrorKind::kProvider:
      break;
    default:
      return false;
  }
  // Errors of other components that carry the provider kind with a display
  // text of their own keep no payload: read their display text instead.
  const std::string_view text = error.text().empty() ? std::string_view(error.what()) : error.text();
  for (const std::string_view pattern : kTransientPatterns) {
    if (contains_folded(text, pattern)) return true;
  }
  return false;
}

}  // namespace tarnwick::resilience
