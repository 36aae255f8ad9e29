// HTML text extraction, entity decoding, the title and the charset readers
// on arbitrary bytes: no crash, leak or hang whatever the markup; the text
// has no white space at either end and no line feeds in threes; UTF-8 input
// gives UTF-8 output; decoding twice never reads what the first decoding
// made (so a text without "&" is its own decoding).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/html/charset.hpp"
#include "tarnwick/html/text.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_normalised(std::string_view text) {
  check(tarnwick::text::trim(text).size() == text.size());
  check(text.find("\n\n\n") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool is_utf8 = tarnwick::text::is_valid_utf8(input);
  for (const bool strip : {false, true}) {
    const std::string text = tarnwick::html::html_to_text(input, strip);
    check_normalised(text);
    if (is_utf8) check(tarnwick::text::is_valid_utf8(text));
  }
  const std::string decoded = tarnwick::html::decode_html_entities(input);
  check(decoded.size() <= input.size());
  if (input.find('&') == std::string_view::npos) check(decoded == input);
  if (const std::optional<std::string> title = tarnwick::html::html_document_title(input)) {
    check(title->size() <= input.size());
  }
  const std::optional<std::string> charset = tarnwick::html::declared_charset(input.substr(0, 64), input);
  const std::string utf8 = tarnwick::html::decode_to_utf8(input, charset);
  check(tarnwick::text::is_valid_utf8(utf8));
  return 0;
}
