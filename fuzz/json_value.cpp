// The general JSON reader on arbitrary bytes: no crash, leak or hang, and
// every accepted value writes a text that reads back to an equal value and
// writes again to the same bytes. Skipping the same bytes accepts whatever
// reading accepts, and is held to the same depth limit: when it accepts, a
// read never fails for depth.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/core/json_reader.hpp"

using tarnwick::core::Json;
using tarnwick::core::JsonError;

namespace {

bool skips(std::span<const std::uint8_t> bytes) {
  try {
    tarnwick::core::JsonReader reader(bytes);
    reader.skip_value();
    reader.finish();
  } catch (const JsonError&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const bool skipped = skips(bytes);
  Json value;
  try {
    value = tarnwick::core::parse_json_bytes(bytes);
  } catch (const JsonError& error) {
    if (skipped && std::string_view(error.what()).starts_with("recursion limit exceeded")) std::abort();
    return 0;
  }
  if (!skipped) std::abort();
  const std::string written = tarnwick::core::to_json_text(value);
  const Json reread = tarnwick::core::parse_json(written);
  if (reread != value || tarnwick::core::to_json_text(reread) != written) std::abort();
  return 0;
}
