// The Gmail loader's reading of a message: the part walk for both body
// types, the header lookup and the body decoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/loaders/services/gmail.hpp"
#include "tarnwick/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarnwick::loaders::services::gmail_decode_body(text);
  if (!tarnwick::text::is_valid_utf8(text)) return 0;
  tarnwick::core::Json message;
  try {
    message = tarnwick::core::parse_json(text);
  } catch (const tarnwick::core::JsonError&) {
    return 0;
  }
  (void)tarnwick::loaders::services::gmail_find_part(message, "text/plain");
  (void)tarnwick::loaders::services::gmail_find_part(message, "text/html");
  (void)tarnwick::loaders::services::gmail_header_value(message, "Subject");
  return 0;
}
