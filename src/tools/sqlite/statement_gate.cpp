#include "statement_gate.hpp"

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/regex/regex.hpp"

namespace tarnwick::tools::sqlite {
namespace {

// Compiled once per process, shared by every tool.
struct Patterns {
  // Skips white space, line and block comments, then the first run of letters.
  regex::Regex leading_keyword = regex::Regex::compile(R"(^\s*((?:--[^\n]*\n|/\*[\s\S]*?\*/|\s)*)\s*([A-Za-z]+))");
  regex::Regex cte_write = regex::Regex::compile(R"((?i)\b(INSERT|UPDATE|DELETE|REPLACE)\b)");
  regex::Regex table = regex::Regex::compile(R"((?i)\b(?:FROM|JOIN)\s+(?:[\w]+\.)?([A-Za-z_][\w]*))");
  // The identifier a table match ends with: the one that reaches its end.
  regex::Regex table_name = regex::Regex::compile(R"([A-Za-z_][\w]*\z)");
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string leading_keyword(std::string_view sql) {
  const std::optional<regex::Match> match = patterns().leading_keyword.find_at(sql, 0);
  if (!match) throw core::Error::invalid_input("sql: empty / unparseable");
  // The match ends with the run of letters (what precedes it is never a letter).
  std::size_t start = match->end;
  while (start > match->start && is_ascii_letter(sql[start - 1])) --start;
  std::string keyword(sql.substr(start, match->end - start));
  for (char& c : keyword) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return keyword;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string join_names(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

void check_statement(std::string_view sql, bool allow_pragma, const std::set<std::string>& allowed_lower) {
  const std::string keyword = leading_keyword(sql);
  if (keyword == "WITH") {
    if (patterns().cte_write.is_match(sql)) {
      throw core::Error::invalid_input(
          "sql: write statement detected inside CTE (INSERT/UPDATE/DELETE/REPLACE not allowed)");
    }
  } else if (keyword != "SELECT" && !(keyword == "PRAGMA" && allow_pragma)) {
    throw core::Error::invalid_input(
        fmt::format("sql: only SELECT (and WITH) statements are allowed; got `{}`", keyword));
  }
  patterns().table.for_each_match(sql, [&](regex::Match match) {
    const std::string_view matched = sql.substr(match.start, match.end - match.start);
    const std::optional<regex::Match> name = patterns().table_name.find_at(matched, 0);
    if (!name) return;  // cannot happen: the table pattern ends with such a name
    const std::string table = ascii_lower(matched.substr(name->start, name->end - name->start));
    if (table.starts_with("sqlite_") || allowed_lower.contains(table)) return;
    throw core::Error::invalid_input(
        fmt::format("sql: table `{}` is not in the allowlist (allowed: {})", table, join_names(allowed_lower)));
  });
}

}  // namespace tarnwick::tools::sqlite
