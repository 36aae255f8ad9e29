// The text metrics over arbitrary bytes (malformed UTF-8 included): the edit
// distance must equal the textbook table's over the same code points, the
// others must not crash or throw anything but a pattern's parse error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "edit_distance.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/evaluation/metrics.hpp"
#include "tarnwick/text/utf8.hpp"

namespace {

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t at = 0; at < text.size();) {
    const tarnwick::text::DecodedCodePoint decoded = tarnwick::text::decode_utf8_at(text, at);
    out.push_back(decoded.code_point);
    at += decoded.length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace evaluation = tarnwick::evaluation;
  if (size > 4000) return 0;  // the table oracle is quadratic
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t half = size / 2;
  const std::string_view a = input.substr(0, half);
  const std::string_view b = input.substr(half);

  if (evaluation::levenshtein_distance(a, b) !=
      evaluation::detail::edit_distance_by_table(code_points(a), code_points(b))) {
    std::abort();
  }
  const float ratio = evaluation::levenshtein_ratio(a, b);
  if (!(ratio >= 0.0f && ratio <= 1.0f)) std::abort();
  const float similarity = evaluation::jaccard_similarity(a, b);
  if (!(similarity >= 0.0f && similarity <= 1.0f)) std::abort();
  static_cast<void>(evaluation::exact_match(a, b));
  static_cast<void>(evaluation::json_validity(input));
  try {
    static_cast<void>(evaluation::regex_match(b, a));
  } catch (const tarnwick::core::Error& error) {
    if (error.kind() != tarnwick::core::ErrorKind::kParse) std::abort();
  }
  return 0;
}
