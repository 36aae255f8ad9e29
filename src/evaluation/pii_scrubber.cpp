/*
 * Builds a PII scrubber from settings, starting from the defaults and adding the caller's patterns
 * in order.
 */
#include "tarnwick/evaluation/pii_scrubber.hpp"

#include <fmt/format.h>

#include "tarnwick/regex/dialect.hpp"

namespace tarnwick::evaluation {

resilience::PiiScrubber configured_pii_scrubber(std::span<const std::pair<std::string, std::string>> extra_patterns,
                                                bool only_custom, bool validate_luhn) {
  resilience::PiiScrubber scrubber = resilience::PiiScrubber::with_defaults();
  // Must precede the loop, or the caller's own patterns would be cleared too.
  if (only_custom) scrubber.clear_patterns();
  scrubber.set_validate_luhn(validate_luhn);
  for (const auto& [kind, pattern] : extra_patterns) {
    try {
      scrubber.add_pattern(kind, std::string_view(pattern));
    } catch (const regex::PatternError& error) {
      // Names the offending pattern, since several may be given; the first bad one abandons the
      // whole scrubber.
      throw regex::PatternError(fmt::format("invalid regex `{}`: {}", pattern, error.what()));
    }
  }
  return scrubber;
}

}  // namespace tarnwick::evaluation
