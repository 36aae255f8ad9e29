// The PII scrubber as a caller configures it: the built-in patterns or none,
// the caller's own patterns after them, and the Luhn switch.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "tarnwick/resilience/pii_scrubber.hpp"

namespace tarnwick::evaluation {

// A scrubber of the built-in patterns (none when `only_custom`) followed by
// `extra_patterns`, each a (kind, pattern) pair compiled in order, with the
// Luhn test of CREDIT_CARD matches on or off. Kinds are used as given.
// Throws regex::PatternError "invalid regex `{pattern}`: {why}" for the first
// pattern that does not compile; nothing is built then.
resilience::PiiScrubber configured_pii_scrubber(std::span<const std::pair<std::string, std::string>> extra_patterns,
                                                bool only_custom, bool validate_luhn);

}  // namespace tarnwick::evaluation
