// The Notion loader's rendering of blocks and its reading of page titles.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/loaders/services/notion.hpp"
#include "tarnwick/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tarnwick::text::is_valid_utf8(text)) return 0;
  tarnwick::core::Json value;
  // Only the parse is guarded: an exception from the title reader or the block renderer escapes
  // and counts as a crash.
  try {
    value = tarnwick::core::parse_json(text);
  } catch (const tarnwick::core::JsonError&) {
    return 0;
  }
  (void)tarnwick::loaders::services::notion_page_title(value);
  (void)tarnwick::loaders::services::notion_render_block(value);
  // An array was already rendered whole as one block; its elements now follow singly, so [{},{}]
  // makes three render calls.
  if (value.is_array()) {
    for (const tarnwick::core::Json& block : value) (void)tarnwick::loaders::services::notion_render_block(block);
  }
  return 0;
}
