/*
 * Checks how Markdown tables are found in text and cut into cells. The helper parse() runs the
 * real parser and rebuilds each result as a plain Table whose rows map header to cell, so that
 * expected values can be written as literals and compared with ==. The row splitter is also tested
 * by itself, and the last test holds the result size down for a hostile table.
 */
#include "tarnwick/parsers/markdown_table_parser.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tarnwick::parsers {
namespace {

using Row = std::map<std::string, std::string>;
// Rows are maps, so column order is checked through headers alone, and a repeated header keeps one
// cell: k, k over 1, 2 leaves k=2.
struct Table {
  std::vector<std::string> headers;
  std::vector<Row> rows;
  friend bool operator==(const Table&, const Table&) = default;
};

std::vector<Table> parse(std::string_view text) {
  std::vector<Table> tables;
  for (const MarkdownTable& table : parse_markdown_tables_text(text)) {
    // The reference stays valid while the rows are filled because tables does not grow again until
    // the next pass.
    Table& copy = tables.emplace_back(Table{table.headers, {}});
    for (std::size_t row_idx = 0; row_idx < table.rows.size(); ++row_idx) copy.rows.push_back(table.row_map(row_idx));
  }
  return tables;
}

// Has to stay in the namespace of Table, where gtest finds it by argument-dependent lookup when it
// prints a mismatch.
std::ostream& operator<<(std::ostream& out, const Table& table) {
  out << "headers:";
  for (const auto& header : table.headers) out << " [" << header << "]";
  for (const auto& row : table.rows) {
    out << "\n row:";
    for (const auto& [key, value] : row) out << " " << key << "=" << value;
  }
  return out;
}

// A delimiter cell needs a dash and nothing besides dashes and colons, so "::" and "-x-" make no
// table, yet the number of delimiter cells may differ from the headers. Short rows are filled with
// empty cells and long ones cut. A blank line or one without a bar ends a table; with neither, the
// next header and its delimiter are read as rows, giving x = 1, y, -, 2.
TEST(ParseMarkdownTables, ReadsTablesAmongProse) {
  const std::vector<std::pair<std::string, std::vector<Table>>> cases = {
      {"| a | b |\n|---|:---:|\n| 1 | 2 |\n| 3 |", {{{"a", "b"}, {{{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", ""}}}}}},
      {"a | b\n--- | ---\n1 | 2", {{{"a", "b"}, {{{"a", "1"}, {"b", "2"}}}}}},
      {"| a | b |\n| --- |\n| 1 | 2 |", {{{"a", "b"}, {{{"a", "1"}, {"b", "2"}}}}}},
      {"| a | b |\n| :: | --- |\n| 1 | 2 |", {}},
      {"| a | b |\n| -x- | --- |\n| 1 | 2 |", {}},
      {"a | b\n---", {{{"a", "b"}, {}}}},
      {"prose\n| a | b |", {}},
      {"|x|\n|-|\n|1|\n\n|y|\n|-|\n|2|", {{{"x"}, {{{"x", "1"}}}}, {{"y"}, {{{"y", "2"}}}}}},
      {"|x|\n|-|\n|1|\nthen\n|y|\n|-|\n|2|", {{{"x"}, {{{"x", "1"}}}}, {{"y"}, {{{"y", "2"}}}}}},
      {"|x|\n|-|\n|1|\n|y|\n|-|\n|2|", {{{"x"}, {{{"x", "1"}}, {{"x", "y"}}, {{"x", "-"}}, {{"x", "2"}}}}}},
      {"| code | v |\n|---|---|\n| `a|b` | 1 |", {{{"code", "v"}, {{{"code", "`a|b`"}, {"v", "1"}}}}}},
      {"`a|b`\n|---|\n| 1 |", {}},
      {"| a | b |\n|---|---|\n| 1 | 2 | 3 |", {{{"a", "b"}, {{{"a", "1"}, {"b", "2"}}}}}},
      {"| k | k |\n|---|---|\n| 1 | 2 |", {{{"k", "k"}, {{{"k", "2"}}}}}},
      {"Here is the data:\n\n| x |\n|---|\n| 1 |\n\nThanks", {{{"x"}, {{{"x", "1"}}}}}},
      {"| a | b |\r\n|---|---|\r\n| 1 | 2 |\r\n", {{{"a", "b"}, {{{"a", "1"}, {"b", "2"}}}}}},
      {"| a | b |\n|---|---|\n| | |\n||", {{{"a", "b"}, {{{"a", ""}, {"b", ""}}, {{"a", ""}, {"b", ""}}}}}},
      {"| \xE5\x90\x8D | \xC3\xA9 |\n|:--|--:|\n| \xE7\x8C\xAB | \xE2\x80\x83x\xE2\x80\x83 |",
       {{{"\xE5\x90\x8D", "\xC3\xA9"}, {{{"\xE5\x90\x8D", "\xE7\x8C\xAB"}, {"\xC3\xA9", "x"}}}}}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse(text), expected) << text;
}

// At most one bar is taken off each end, so "| a | |" keeps its empty second cell, and a line of
// bars alone still yields one empty cell. Bars between backticks do not split.
TEST(SplitTableRow, StripsOuterBarsAndTrimsCells) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"| a | b |", {"a", "b"}}, {"| a | b", {"a", "b"}}, {"a | b |", {"a", "b"}}, {"a | b", {"a", "b"}},
      {"|", {""}},               {"||", {""}},           {"| a | |", {"a", ""}},  {"  |`x|y`|z|  ", {"`x|y`", "z"}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(split_table_row(line), expected) << line;
}

TEST(ParseMarkdownTables, WideHeaderOverShortRowsStaysBounded) {
  // Every one-cell row would map all 100,000 headers; reading stops at the
  // budget instead of building a result quadratic in the text.
  std::string text = "|";
  for (int column = 0; column < 100000; ++column) text += "h" + std::to_string(column) + "|";
  text += "\n|---|\n";
  for (int row = 0; row < 100000; ++row) text += "|x|\n";
  const std::vector<MarkdownTable> tables = parse_markdown_tables_text(text);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].headers.size(), 100000u);
  // The text has 1,088,898 bytes, so the bound is 8 * 1,088,898 + 100,000 = 8,811,184 cells, or at
  // most 88 of the 100,000 rows. The added 100,000 leaves room for one more full row.
  EXPECT_LT(tables[0].rows.size() * 100000, std::max<std::size_t>(8 * text.size(), 1u << 20) + 100000);
  EXPECT_GT(tables[0].rows.size(), 0u);
}

}  // namespace
}  // namespace tarnwick::parsers
