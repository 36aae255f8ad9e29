// The regex dialect layer on arbitrary patterns: translation and compilation
// either succeed or throw PatternError (nothing else, no crash or hang), and
// a pattern that compiles yields successive matches that lie within the
// text, in order, never overlapping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick/regex/regex.hpp"

using tarnwick::regex::Match;
using tarnwick::regex::PatternError;
using tarnwick::regex::Regex;

namespace {
constexpr std::string_view kSample =
    "Call +1 (415) 555-0132 or mail jane.doe@example.com \xc3\xa9t\xc3\xa9 \xd9\xa3\xd9\xa4 2001:db8::1 \t\n"
    "AKIAIOSFODNN7EXAMPLE 4111 1111 1111 1111 \xe3\x80\x80 end";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pattern(reinterpret_cast<const char*>(data), size);
  Regex regex = [&]() -> Regex {
    try {
      return Regex::compile(pattern);
    } catch (const PatternError&) {
      return Regex::compile("$^");
    }
  }();
  std::size_t previous_end = 0;
  bool is_first = true;
  regex.for_each_match(kSample, [&](Match match) {
    if (match.start > match.end || match.end > kSample.size()) std::abort();
    if (!is_first && match.start < previous_end) std::abort();
    previous_end = match.end;
    is_first = false;
  });
  return 0;
}
