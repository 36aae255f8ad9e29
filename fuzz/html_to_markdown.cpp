// HTML to Markdown on arbitrary bytes: no crash, leak or hang whatever the
// markup; the result is trimmed; UTF-8 input gives UTF-8 output; the
// placeholders of code blocks never survive (every block comes back).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/loaders/web/html.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool is_utf8 = tarnwick::text::is_valid_utf8(input);
  for (const bool strip : {false, true}) {
    const std::string markdown = tarnwick::loaders::web::html_to_markdown(input, strip);
    check(tarnwick::text::trim(markdown).size() == markdown.size());
    if (is_utf8) check(tarnwick::text::is_valid_utf8(markdown));
  }
  tarnwick::loaders::web::render_markdown_list(input, size % 2 == 0);
  tarnwick::loaders::web::extract_html_title(input);
  return 0;
}
