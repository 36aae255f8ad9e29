// The default vote of the self-consistency model: answers that differ only
// in letter case and white space count as one.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <unicode/ucasemap.h>

#include "tarnwick/resilience/self_consistency.hpp"

namespace tarnwick::resilience {
namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t code_point) noexcept {
  switch (code_point) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return code_point >= 0x2000 && code_point <= 0x200A;
  }
}

// The byte length of the UTF-8 sequence at `at` and its code point; a byte
// that starts no well-formed sequence is one unit of its own (never space).
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& code_point) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  code_point = 0xFFFD;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t smallest = 0;  // below it, the sequence is an overlong form
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, smallest = 0x10000;
  } else {
    return 1;
  }
  if (at + length > text.size()) return 1;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t byte_idx = 1; byte_idx < length; ++byte_idx) {
    const auto continuation = static_cast<unsigned char>(text[at + byte_idx]);
    if ((continuation & 0xC0) != 0x80) return 1;
    value = (value << 6) | (continuation & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
  code_point = value;
  return length;
}

// The full lower-case mapping of the root locale (Final_Sigma included); the
// text as it is should ICU refuse it.
std::string to_lower(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> case_map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  std::string lowered(text.size() + text.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(case_map.get(), lowered.data(), static_cast<int32_t>(lowered.size()),
                                                text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    lowered.resize(static_cast<std::size_t>(length));
    return lowered;
  }
  return std::string(text);
}

}  // namespace

std::string vote_key(std::string_view text) {
  const std::string lowered = to_lower(text);
  std::string key;
  key.reserve(lowered.size());
  bool pending_space = false;
  for (std::size_t at = 0; at < lowered.size();) {
    char32_t code_point = 0;
    const std::size_t length = decode_at(lowered, at, code_point);
    if (is_white_space(code_point)) {
      pending_space = !key.empty();
    } else {
      if (pending_space) key.push_back(' ');
      pending_space = false;
      key.append(lowered, at, length);
    }
    at += length;
  }
  return key;
}

std::optional<std::size_t> normalize_vote_text(std::span<const core::ChatResponse> responses) {
  if (responses.empty()) return std::nullopt;
  // Per key: its count and the first response that has it.
  struct Tally {
    std::size_t count = 0;
    std::size_t first_idx = 0;
  };
  std::map<std::string, Tally, std::less<>> tallies;
  std::size_t best_idx = 0;
  std::size_t best_count = 0;
  for (std::size_t response_idx = 0; response_idx < responses.size(); ++response_idx) {
    auto [entry, is_new] = tallies.try_emplace(vote_key(responses[response_idx].message.text()));
    if (is_new) entry->second.first_idx = response_idx;
    ++entry->second.count;
    // Ties go to the key whose first response comes first.
    const bool beats = entry->second.count > best_count ||
                       (entry->second.count == best_count && entry->second.first_idx < best_idx);
    if (beats) {
      best_count = entry->second.count;
      best_idx = entry->second.first_idx;
    }
  }
  return best_idx;
}

}  // namespace tarnwick::resilience
