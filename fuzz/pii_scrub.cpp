// The PII scrubber on arbitrary text (the first byte picks the Luhn check):
// no crash or hang, and the result is consistent with its input: the
// replacements are in order, never overlap, each records the text it took
// from the input at its offset, and putting them back gives the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/resilience/pii_scrubber.hpp"

using tarnwick::resilience::PiiReplacement;
using tarnwick::resilience::PiiScrubber;
using tarnwick::resilience::PiiScrubResult;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const PiiScrubber with_luhn = PiiScrubber::with_defaults();
  static const PiiScrubber without_luhn = [] {
    PiiScrubber scrubber = PiiScrubber::with_defaults();
    scrubber.set_validate_luhn(false);
    return scrubber;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const PiiScrubResult result = (data[0] & 1) != 0 ? with_luhn.scrub(text) : without_luhn.scrub(text);

  std::string restored;
  std::size_t input_at = 0;
  std::size_t output_at = 0;
  for (const PiiReplacement& replacement : result.replacements) {
    if (replacement.start < input_at) std::abort();
    if (text.substr(replacement.start, replacement.original.size()) != replacement.original) std::abort();
    if (replacement.redacted != "<" + replacement.kind + ">") std::abort();
    const std::string_view kept = text.substr(input_at, replacement.start - input_at);
    if (result.text.compare(output_at, kept.size(), kept) != 0) std::abort();
    output_at += kept.size();
    if (result.text.compare(output_at, replacement.redacted.size(), replacement.redacted) != 0) std::abort();
    output_at += replacement.redacted.size();
    restored.append(kept).append(replacement.original);
    input_at = replacement.start + replacement.original.size();
  }
  if (result.text.substr(output_at) != text.substr(input_at)) std::abort();
  if (restored.append(text.substr(input_at)) != text) std::abort();
  return 0;
}
