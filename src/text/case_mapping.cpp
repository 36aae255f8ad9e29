/*
 * Lowers UTF-8 text, by a byte loop when all of it is ASCII and through an ICU case map otherwise.
 * Each ICU failure ends in a copy of the input, so a caller gets text back and no error.
 */
#include "tarnwick/text/case_mapping.hpp"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <memory>

#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::text {

std::string to_lower(std::string_view text) {
  // Below U+0080 the full mapping is A-Z to a-z and nothing else.
  if (is_ascii(text)) return fold_ascii(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> case_map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  std::string lowered(text.size() + text.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU calls return at once when handed a failure code, so the overflow of the first attempt
    // must be cleared.
    status = U_ZERO_ERROR;
    const std::int32_t length = ucasemap_utf8ToLower(case_map.get(), lowered.data(), static_cast<std::int32_t>(lowered.size()),
                                                     text.data(), static_cast<std::int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow the length is the full size needed, so the second attempt fits.
      lowered.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    lowered.resize(static_cast<std::size_t>(length));
    return lowered;
  }
  return std::string(text);
}

}  // namespace tarnwick::text
