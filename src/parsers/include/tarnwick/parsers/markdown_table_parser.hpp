// Reading the Markdown pipe tables of a model's reply, with prose before,
// between and after them. A table is a line with a '|' outside inline code,
// a separator row of hyphens (alignment colons allowed) and the lines after
// them that hold a '|' outside inline code. A '|' between backticks belongs
// to its cell.
//
// Pure functions; any thread, at the same time. Linear in the text.
//
//   parse_markdown_tables_text("| a | b |\n|---|---|\n| 1 | 2 |")
//       // one table: headers {"a", "b"}, rows {{"a": "1", "b": "2"}}
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::parsers {

// One table. Each data row is read as a map from header to cell: every
// distinct header maps to the row's cell in its column ("" when the row is
// short; for a header text that occurs twice, the later column's cell);
// cells beyond the headers are dropped. Rows keep only the cells they have,
// so a table takes memory in proportion to its text, however wide.
struct MarkdownTable {
  std::vector<std::string> headers;             // the header cells, trimmed, in column order
  std::vector<std::vector<std::string>> rows;   // per data row, its cells (never more than the headers)

  // For each column, the column whose cell its header maps to: the last
  // column with the same header text.
  std::vector<std::size_t> value_columns() const;
  // The cell of row `row_idx` in `column`, "" beyond the row's cells.
  std::string_view cell(std::size_t row_idx, std::size_t column) const;
  // The map form of row `row_idx`.
  std::map<std::string, std::string> row_map(std::size_t row_idx) const;
};

// The trimmed cells of one row (at least one), its outer bars removed.
std::vector<std::string> split_table_row(std::string_view line);

// Every table of the text, in text order; empty when there is none. Reading
// stops once short rows have needed more than 2^20 cells filled in with ""
// in all, or eight per byte of text if that is more (a bound on the result
// for hostile text; the table being read keeps the rows before that row).
std::vector<MarkdownTable> parse_markdown_tables_text(std::string_view text);

}  // namespace tarnwick::parsers
