// The store's search filters on arbitrary input: the first line is a JSON
// pointer, the rest a JSON document. No crash or hang; resolving a pointer
// gives the same value twice; every value equals itself; and the
// full lower-casing of the document's text never fails or grows it past
// three times its length (the widest expansion of one character).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/kv/json_match.hpp"
#include "tarnwick/text/case_mapping.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view path = input.substr(0, line_end);
  const std::string_view document = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  const std::string lowered = tarnwick::text::to_lower(input);
  if (lowered.size() > 3 * input.size()) std::abort();
  tarnwick::core::Json value;
  try {
    value = tarnwick::core::parse_json(document);
  } catch (const tarnwick::core::JsonError&) {
    return 0;
  }
  if (!tarnwick::kv::json_equal(value, value)) std::abort();
  const tarnwick::core::Json* found = tarnwick::kv::resolve_json_pointer(value, path);
  if (found != nullptr && !tarnwick::kv::json_equal(*found, *tarnwick::kv::resolve_json_pointer(value, path))) {
    std::abort();
  }
  return 0;
}
