// The general JSON reader on arbitrary bytes: no crash, leak or hang, and
// every accepted value writes a text that reads back to an equal value and
// writes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"

using tarnwick::core::Json;
using tarnwick::core::JsonError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json value;
  try {
    value = tarnwick::core::parse_json_bytes(std::span<const std::uint8_t>(data, size));
  } catch (const JsonError&) {
    return 0;
  }
  const std::string written = tarnwick::core::to_json_text(value);
  const Json reread = tarnwick::core::parse_json(written);
  if (reread != value || tarnwick::core::to_json_text(reread) != written) std::abort();
  return 0;
}
