// The JSON loader's dot pointer: the first line of the input is the pointer,
// the rest the JSON value it walks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/loaders/files/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  try {
    const tarnwick::core::Json root = tarnwick::core::parse_json(input.substr(newline + 1));
    (void)tarnwick::loaders::files::walk_json_pointer(root, input.substr(0, newline));
  } catch (const tarnwick::core::JsonError&) {
  }
  return 0;
}
