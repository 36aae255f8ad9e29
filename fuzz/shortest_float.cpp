// The shortest positional float formatter on every bit pattern: the text
// has no exponent, reads back as the same float (NaN as NaN), and carries no
// more significant digits than the shortest round trip the standard library
// finds.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarnwick/retrieval/remote_wire.hpp"

namespace {

std::size_t significant_digits(const std::string& text) {
  std::string digits;
  for (const char character : text) {
    if (character >= '0' && character <= '9') digits.push_back(character);
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  const std::size_t last = digits.find_last_not_of('0');
  return last - first + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(float)) return 0;
  float value;
  std::memcpy(&value, data, sizeof value);
  const std::string text = tarnwick::retrieval::shortest_float_text(value);
  if (std::isnan(value)) return text == "NaN" ? 0 : (std::abort(), 0);
  if (std::isinf(value)) return text == (value > 0 ? "inf" : "-inf") ? 0 : (std::abort(), 0);
  if (text.find_first_of("eE") != std::string::npos) std::abort();
  float read_back = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), read_back, std::chars_format::fixed);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) std::abort();
  if (std::memcmp(&read_back, &value, sizeof value) != 0) std::abort();
  char shortest[64];
  const auto written = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
  const std::string scientific(shortest, written.ptr);
  if (significant_digits(text) != significant_digits(scientific.substr(0, scientific.find('e')))) std::abort();
  return 0;
}
