// Reading a yes/no answer or a list of items out of a model's free-form
// reply. The rules tolerate the prose models put around an answer (a lead-in
// line, a closing remark, quotes around items) and are deterministic.
//
// Text rules: to trim removes characters with the Unicode White_Space
// property; lines are split after each line feed (a carriage return before
// it goes too; a final piece without line feed is a line only when not
// empty); case folding touches the letters A to Z only.
//
// Pure functions of their input; any thread, at the same time.
//
//   parse_comma_list_text("Here are some colours: red, green, and blue.")
//       // {"red", "green", "and blue"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::parsers {

// The item trimmed, then stripped of one matching pair of apostrophes or
// double quotes around it (nothing is trimmed after that). May be empty.
std::string clean_list_item(std::string_view item);

// The first token (a run of ASCII letters, digits and underscores) that is in
// the yes set ("yes", "y", "true", "t", "1", "affirmative", "correct",
// "right") or the no set ("no", "n", "false", "f", "0", "negative",
// "incorrect", "wrong"), compared with ASCII folding, decides.
// Throws core::Error::parse "parse_boolean: no yes/no token found in "
// followed by the text in quoted form when no token is in either set.
bool parse_boolean_text(std::string_view text);

// The items of the line with the most commas (the last such line on a tie):
// a lead-in before the first piece's last colon and a remark after the last
// piece's first '.', '!' or '?' are dropped; empty items are skipped. A line
// without commas gives its one item, trailing '.' and '!' removed.
std::vector<std::string> parse_comma_list_text(std::string_view text);

// The items of the lines that begin (after leading white space) with '-',
// '*', '+' or '•' followed by an ASCII space; other lines are ignored.
std::vector<std::string> parse_markdown_list_text(std::string_view text);

// The items of the lines that begin (after leading white space) with ASCII
// digits followed by '.', ')', ':', " -" or " –"; the numbers are not read.
std::vector<std::string> parse_numbered_list_text(std::string_view text);

}  // namespace tarnwick::parsers
