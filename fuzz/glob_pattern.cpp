// The directory loader's glob compiler and matcher: the first line is the
// pattern, each further line a path to match.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "glob.hpp"
#include "tarnwick/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!tarnwick::text::is_valid_utf8(input)) return 0;
  const std::size_t newline = input.find('\n');
  try {
    const tarnwick::loaders::files::GlobPattern pattern(input.substr(0, newline));
    std::size_t at = newline;
    while (at != std::string_view::npos) {
      const std::string_view rest = input.substr(at + 1);
      const std::size_t next = rest.find('\n');
      (void)pattern.matches(rest.substr(0, next));
      at = next == std::string_view::npos ? std::string_view::npos : at + 1 + next;
    }
  } catch (const tarnwick::loaders::files::GlobError&) {
  }
  return 0;
}
