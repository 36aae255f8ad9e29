// The judge's reply reader on arbitrary bytes (a model's reply is hostile
// input): no crash; the verdict is exactly 0.0 or 1.0, and white space
// around the reply never changes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/retrieval/metrics.hpp"

using tarnwick::retrieval::parse_binary_verdict;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const double verdict = parse_binary_verdict(reply);
  if (verdict != 0.0 && verdict != 1.0) std::abort();
  if (parse_binary_verdict(" \n\u3000" + std::string(reply) + "\t\u00a0") != verdict) std::abort();
  return 0;
}
