/*
 * Finds tables by walking the lines with one cursor: a line with a bar followed by a separator row
 * opens a table, and rows are collected until a line has no bar outside code. Detection and
 * splitting both toggle on each backtick and must keep agreeing on which bars count. Missing cells
 * are not stored; they are only counted against a budget for the whole parse, and MarkdownTable
 * supplies them as "" when a cell or a row map is asked for.
 */
#include "tarnwick/parsers/markdown_table_parser.hpp"

#include <algorithm>
#include <set>

#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::parsers {

namespace {

using text::trim;

// A row maps every distinct header, "" for each cell it lacks, so one wide
// header over many one-cell rows would make the result quadratic in the
// text. Past 2^20 entries beyond the rows' own cells in one parse, or eight
// per byte of text if that is more, reading stops (the table so far is
// kept); tables whose rows carry their cells never come near it.
constexpr std::size_t kMinFilledCellBudget = std::size_t{1} << 20;
constexpr std::size_t kFilledCellsPerByte = 8;

// Whether the line holds a '|' outside a backtick span.
bool has_bar_outside_code(std::string_view line) {
  // Each backtick flips the state, so a double backtick cancels itself out and an unclosed one
  // hides every later bar of the line.
  bool is_in_code = false;
  for (char byte : line) {
    if (byte == '`') {
      is_in_code = !is_in_code;
    } else if (byte == '|' && !is_in_code) {
      return true;
    }
  }
  return false;
}

// One hyphen is enough: ":-:" passes, while ":::" is empty once its colons are gone and fails.
bool is_separator_cell(std::string_view cell) {
  cell = trim(cell);
  while (cell.starts_with(':')) cell.remove_prefix(1);
  while (cell.ends_with(':')) cell.remove_suffix(1);
  return !cell.empty() && cell.find_first_not_of('-') == std::string_view::npos;
}

// A blank line splits into one empty cell and so fails. The cell count is not compared with the
// header's, and a plain "---" passes.
bool is_separator_row(std::string_view line) {
  for (const std::string& cell : split_table_row(line)) {
    if (!is_separator_cell(cell)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::size_t> MarkdownTable::value_columns() const {
  // The keys are views into `headers`, which stays unchanged here. Headers {"a", "b", "a"} give
  // {2, 1, 2}.
  std::map<std::string_view, std::size_t> last_column;
  for (std::size_t column = 0; column < headers.size(); ++column) last_column.insert_or_assign(headers[column], column);
  std::vector<std::size_t> columns;
  columns.reserve(headers.size());
  for (const std::string& header : headers) columns.push_back(last_column.at(header));
  return columns;
}

std::string_view MarkdownTable::cell(std::size_t row_idx, std::size_t column) const {
  // A row index out of range throws std::out_of_range, unlike a column out of range. The view
  // returned points into the table's own cell.
  const std::vector<std::string>& cells = rows.at(row_idx);
  return column < cells.size() ? std::string_view(cells[column]) : std::string_view();
}

std::map<std::string, std::string> MarkdownTable::row_map(std::size_t row_idx) const {
  std::map<std::string, std::string> row;
  for (std::size_t column = 0; column < headers.size(); ++column) {
    // Overwriting from left to right agrees with value_columns, even when the later cell is
    // missing: headers {"a", "b", "a"} with cells {"1", "2"} map "a" to "".
    row.insert_or_assign(headers[column], std::string(cell(row_idx, column)));
  }
  return row;
}

std::vector<std::string> split_table_row(std::string_view line) {
  std::string_view content = trim(line);
  if (content.starts_with('|')) {
    // Tested before the opening bar goes, because in a lone "|" the same byte is both bars and
    // must be removed once; the row then has one empty cell.
    const bool has_closing_bar = content.size() > 1 && content.ends_with('|');
    content.remove_prefix(1);
    if (has_closing_bar) content.remove_suffix(1);
  } else if (content.ends_with('|')) {
    content.remove_suffix(1);
  }
  std::vector<std::string> cells;
  bool is_in_code = false;
  std::size_t cell_start = 0;
  for (std::size_t offset = 0; offset < content.size(); ++offset) {
    if (content[offset] == '`') {
      is_in_code = !is_in_code;
    } else if (content[offset] == '|' && !is_in_code) {
      cells.emplace_back(trim(content.substr(cell_start, offset - cell_start)));
      cell_start = offset + 1;
    }
  }
  // The last cell has no bar behind it, so it is added here; this also makes an empty line yield
  // one cell.
  cells.emplace_back(trim(content.substr(cell_start)));
  return cells;
}

std::vector<MarkdownTable> parse_markdown_tables_text(std::string_view text) {
  const std::vector<std::string_view> lines = text::split_lines(text);
  std::vector<MarkdownTable> tables;
  std::size_t filled_cells = 0;
  // The per-byte limit takes over above 131072 bytes of text (2^20 / 8); shorter texts get the
  // fixed minimum.
  const std::size_t filled_cell_budget = std::max(kMinFilledCellBudget, kFilledCellsPerByte * text.size());
  std::size_t line_idx = 0;
  while (line_idx < lines.size()) {
    const std::string_view header = trim(lines[line_idx]);
    if (!has_bar_outside_code(header)) {
      ++line_idx;
      continue;
    }
    if (line_idx + 1 == lines.size()) break;
    // Advances by one line only, so the line that failed as a separator is still tried as a
    // header. A prose line with a bar directly above a table does not hide it.
    if (!is_separator_row(trim(lines[line_idx + 1]))) {
      ++line_idx;
      continue;
    }
    MarkdownTable table;
    table.headers = split_table_row(header);
    const std::size_t distinct_headers = std::set<std::string_view>(table.headers.begin(), table.headers.end()).size();
    std::size_t row_idx = line_idx + 2;
    bool is_over_budget = false;
    for (; row_idx < lines.size(); ++row_idx) {
      const std::string_view row = trim(lines[row_idx]);
      if (!has_bar_outside_code(row)) break;
      std::vector<std::string> cells = split_table_row(row);
      // Compared with the distinct headers, since a row map has one entry for each: under {"a",
      // "a", "b"} a one-cell row adds 1 and a two-cell row adds nothing.
      if (cells.size() < distinct_headers) {
        filled_cells += distinct_headers - cells.size();
        if (filled_cells > filled_cell_budget) {
          is_over_budget = true;
          break;
        }
      }
      if (cells.size() > table.headers.size()) cells.resize(table.headers.size());
      table.rows.push_back(std::move(cells));
    }
    tables.push_back(std::move(table));
    if (is_over_budget) break;
    // Continues at the line that ended the table, at least two lines further on, so the walk
    // always moves forward.
    line_idx = row_idx;
  }
  return tables;
}

}  // namespace tarnwick::parsers
