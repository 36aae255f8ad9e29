// The markdown table parser on arbitrary bytes: no crash, leak or hang;
// every row holds at most as many cells as its table has headers, and the
// cells filled in for short rows stay within the parser's budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "tarnwick/parsers/markdown_table_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t filled = 0;
  for (const tarnwick::parsers::MarkdownTable& table : tarnwick::parsers::parse_markdown_tables_text(text)) {
    if (table.headers.empty()) std::abort();
    const std::size_t distinct = std::set<std::string_view>(table.headers.begin(), table.headers.end()).size();
    for (const auto& cells : table.rows) {
      if (cells.size() > table.headers.size()) std::abort();
      if (cells.size() < distinct) filled += distinct - cells.size();
    }
  }
  if (filled > std::max<std::size_t>(std::size_t{1} << 20, 8 * size)) std::abort();
  return 0;
}
