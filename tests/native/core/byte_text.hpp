// Byte strings written as text in the MessagePack tests: "92 a4 'text'" is
// hexadecimal pairs, and quoted text stands for its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::core::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view spec) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at < spec.size();) {
    char c = spec[at];
    if (c == ' ') {
      ++at;
    } else if (c == '\'') {
      std::size_t end = spec.find('\'', at + 1);
      bytes.insert(bytes.end(), spec.begin() + at + 1, spec.begin() + end);
      at = end + 1;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(spec.substr(at, 2)), nullptr, 16)));
      at += 2;
    }
  }
  return bytes;
}

// The bytes as lower-case hexadecimal pairs separated by spaces.
inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

}  // namespace tarnwick::core::testing
