// The boolean and list parsers on arbitrary bytes: no crash, leak or hang;
// items of UTF-8 text are UTF-8; the comma parser never yields an empty item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/parsers/list_parser.hpp"

namespace {

void check_items(const std::vector<std::string>& items, bool is_utf8) {
  for (const std::string& item : items) {
    if (is_utf8 && !tarnwick::text::is_valid_utf8(item)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool is_utf8 = tarnwick::text::is_valid_utf8(text);
  try {
    tarnwick::parsers::parse_boolean_text(text);
  } catch (const tarnwick::core::Error& error) {
    if (error.kind() != tarnwick::core::ErrorKind::kParse) std::abort();
    if (is_utf8 && !tarnwick::text::is_valid_utf8(error.what())) std::abort();
  }
  const std::vector<std::string> commas = tarnwick::parsers::parse_comma_list_text(text);
  for (const std::string& item : commas) {
    if (item.empty()) std::abort();
  }
  check_items(commas, is_utf8);
  check_items(tarnwick::parsers::parse_markdown_list_text(text), is_utf8);
  check_items(tarnwick::parsers::parse_numbered_list_text(text), is_utf8);
  return 0;
}
