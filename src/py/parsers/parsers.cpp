/*
 * Binds text parsers and format instructions for model replies to Python functions. A call passes
 * through a thin wrapper that converts between Python-friendly and native types and leaves the
 * parsing to the native library. Two results are shaped here instead: a ReAct step becomes a dict
 * whose keys depend on its kind, and a Markdown table becomes a dict of headers and row dicts
 * built with the Python C API. The wrappers have internal linkage and are reached through the
 * FunctionEntry constants at the end, which pair a wrapper's address with its Python name,
 * docstring and type signature. No state is kept between calls, but the code creates Python
 * objects and so needs the interpreter lock.
 */
#include "parsers/parsers.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/convert.hpp"
#include "binding/dict.hpp"
#include "binding/json.hpp"
#include "parsers/partial_json_objects.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/parsers/format_instructions.hpp"
#include "tarnwick/parsers/list_parser.hpp"
#include "tarnwick/parsers/markdown_table_parser.hpp"
#include "tarnwick/parsers/partial_json.hpp"
#include "tarnwick/parsers/react_parser.hpp"
#include "tarnwick/parsers/xml_parser.hpp"

namespace tarnwick::py::parsers {
namespace {

namespace native = tarnwick::parsers;

// The result is a std::map, so it is ordered by the bytes of the tag and not by the order of
// `tags`, and a tag listed twice still gives one entry.
std::map<std::string, std::string> parse_xml_tags(std::string_view text, std::vector<std::string> tags) {
  return native::parse_xml_tags_text(text, tags);
}

std::optional<core::Json> parse_nested_xml(std::string_view text) {
  std::vector<native::XmlElement> elements = native::parse_nested_xml_text(text);
  // An empty element list has to leave here as nullopt, which the entry documents as None;
  // otherwise the caller would get whatever grouping makes of nothing. The grouping takes over the
  // vector, so `elements` must not be used after the move.
  if (elements.empty()) return std::nullopt;
  return native::group_xml_children(std::move(elements));
}

std::vector<std::string> parse_comma_list(std::string_view text) { return native::parse_comma_list_text(text); }

std::vector<std::string> parse_numbered_list(std::string_view text) { return native::parse_numbered_list_text(text); }

std::vector<std::string> parse_markdown_list(std::string_view text) { return native::parse_markdown_list_text(text); }

// A bool has no third state for "no yes or no found", so that case has to leave as an exception.
// The entry for this function passes kValueErrors and documents it as ValueError.
bool parse_boolean(std::string_view text) {
  return native::parse_boolean_text(text);
}

// Flattens the native step into one of two dict shapes. 'kind' and 'thought' are in both; 'tool'
// and 'input' appear just for an action and 'answer' just for a final reply, so Python code must
// look at 'kind' before it reads the rest.
Object parse_react_step(std::string_view text) {
  const native::ReactStep step = native::parse_react_step_text(text);
  // Whatever is not kAction is reported as "final". A further kind added to the native enum would
  // land in that branch unnoticed unless this test changes too.
  const bool is_action = step.kind == native::ReactStep::Kind::kAction;
  DictBuilder dict;
  dict.put("kind", is_action ? "action" : "final").put("thought", step.thought);
  if (is_action) {
    dict.put("tool", step.tool).put("input", step.input);
  } else {
    dict.put("answer", step.answer);
  }
  return dict.release();
}

// The native:: prefix is needed in these four getters: the enclosing namespace declares
// FunctionEntry constants with the very same names, and an unqualified name would find those. The
// getters return views, so the native texts must outlive the conversion to a Python str.
std::string_view comma_list_format_instructions() { return native::kCommaListFormatInstructions; }
std::string_view numbered_list_format_instructions() { return native::kNumberedListFormatInstructions; }
std::string_view markdown_list_format_instructions() { return native::kMarkdownListFormatInstructions; }
std::string_view boolean_format_instructions() { return native::kBooleanFormatInstructions; }

std::string xml_format_instructions(std::vector<std::string> tags) {
  return native::xml_format_instructions_text(tags);
}

std::string react_format_instructions(std::vector<std::string> tools) {
  return native::react_format_instructions_text(tools);
}

// Does not call repair_partial_json: partial_json_value first tries to build the Python objects
// directly from the text, and falls back to a JSON tree when it can't. A change to what is
// accepted or dropped must therefore hold on both ways, or the result would depend on which one a
// text takes.
Object parse_partial_json(std::string_view text) { return partial_json_value(text); }

// A returned text is not a promise that it reads: as the entries document, an unfinished literal
// makes parse_partial_json give None, while None here stands for a text without '{' or '['.
std::optional<std::string> repair_partial_json(std::string_view text) {
  return native::repair_partial_json_text(text);
}

// Header str objects are made once per table and shared by every row dict,
// as is the "" of missing cells.
Object table_dict(const native::MarkdownTable& table) {
  std::vector<Object> keys;
  keys.reserve(table.headers.size());
  for (const std::string& header : table.headers) keys.push_back(checked_object(to_python(header)));
  // Gives, for each position in `keys`, the table column its cell is taken from. It is indexed
  // below without a bounds check, so it must have at least as many entries as there are headers.
  const std::vector<std::size_t> value_columns = table.value_columns();
  const Object empty = checked_object(PyUnicode_FromStringAndSize("", 0));

  const Object rows = checked_object(PyList_New(0));
  for (std::size_t row_idx = 0; row_idx < table.rows.size(); ++row_idx) {
    // A new dict is needed for each row, since the list stores a reference and not a copy; one
    // dict reused would make all rows show the last one.
    const Object row = checked_object(PyDict_New());
    // Runs over the headers, not over the cells of the row, so a short row still gets all keys.
    // With headers a and b, the row "| 1 |" gives {'a': '1', 'b': ''}.
    for (std::size_t column = 0; column < keys.size(); ++column) {
      const std::string_view cell = table.cell(row_idx, value_columns[column]);
      const Object value = cell.empty() ? empty : checked_object(to_python(cell));
      // The dict takes its own references to key and value, so the local handles may drop theirs.
      // Setting a key again replaces the value: headers a, b, a give a row of two keys, where a
      // holds the cell looked up for the third header. On failure Python's error is already set,
      // and the throw just unwinds.
      if (PyDict_SetItem(row.get(), keys[column].get(), value.get()) != 0) throw PythonErrorSet{};
    }
    if (PyList_Append(rows.get(), row.get()) != 0) throw PythonErrorSet{};
  }
  // The headers come from the table and not from a row's keys, so repeated headers stay in this
  // list although they collapse in the row dicts.
  return dict_of({{"headers", table.headers}, {"rows", rows}});
}

// A text without tables gives an empty list, not None, so callers can loop over the result without
// a test.
Object parse_markdown_tables(std::string_view text) {
  const std::vector<native::MarkdownTable> tables = native::parse_markdown_tables_text(text);
  const Object list = checked_object(PyList_New(0));
  for (const native::MarkdownTable& table : tables) {
    // The temporary dict lives until the end of this full expression, by which time the list has
    // taken its own reference.
    if (PyList_Append(list.get(), table_dict(table).get()) != 0) throw PythonErrorSet{};
  }
  return list;
}

}  // namespace

// A namespace-scope constexpr has internal linkage by default; the extern declarations in
// parsers.hpp are what make these entries visible to other translation units, so a new entry must
// be declared there as well. The docstring's first line followed by "--" is CPython's form for a
// text signature and has to keep that exact layout. The last string carries the type annotations.
constexpr FunctionEntry kParseXmlTags = function<&parse_xml_tags>(
    "parse_xml_tags",
    "parse_xml_tags(text, tags)\n--\n\n"
    "Returns a dict of each tag in `tags` to the text between its first opening\n"
    "tag and the next closing tag, trimmed, with entities such as &lt; decoded.\n"
    "Tags match in any letter case; a tag not found has no key.\n\n"
    "    >>> parse_xml_tags(\"<answer> 42 </answer>\", [\"answer\", \"reason\"])\n"
    "    {'answer': '42'}",
    "(text: str, tags: Sequence[str]) -> dict[str, str]");

// The shape follows the text, hence Any: one <a> among its siblings gives a str under 'a', two
// give a list, so callers that expect a list must handle both.
constexpr FunctionEntry kParseNestedXml = function<&parse_nested_xml>(
    "parse_nested_xml",
    "parse_nested_xml(text)\n--\n\n"
    "Returns every element of the text as a nested dict: an element with child\n"
    "elements becomes a dict, others their text; names repeated among siblings\n"
    "collect into a list. Keys are sorted. None when the text has no element.\n"
    "Unclosed elements run to the end of the text.\n\n"
    "    >>> parse_nested_xml(\"<r><b>x</b><a>1</a><a>2</a></r>\")\n"
    "    {'r': {'a': ['1', '2'], 'b': 'x'}}",
    "(text: str) -> Any");

constexpr FunctionEntry kParseCommaList = function<&parse_comma_list>(
    "parse_comma_list",
    "parse_comma_list(text)\n--\n\n"
    "Returns the items of the line with the most commas, without a lead-in\n"
    "before a colon, a closing remark after a full stop, or quotes around items.\n\n"
    "    >>> parse_comma_list(\"Here are some colours: red, green, and blue.\")\n"
    "    ['red', 'green', 'and blue']",
    "(text: str) -> list[str]");

// The escapes are the UTF-8 bytes of an en dash. A \x escape swallows all hex digits after it, so
// the character that follows must not be one; here it is a quote.
constexpr FunctionEntry kParseNumberedList = function<&parse_numbered_list>(
    "parse_numbered_list",
    "parse_numbered_list(text)\n--\n\n"
    "Returns the items of the lines that begin with a number and one of\n"
    "'.', ')', ':', ' -' or ' \xE2\x80\x93'; other lines are ignored.\n\n"
    "    >>> parse_numbered_list(\"Plan:\\n1. search\\n2) read\")\n"
    "    ['search', 'read']",
    "(text: str) -> list[str]");

constexpr FunctionEntry kParseMarkdownList = function<&parse_markdown_list>(
    "parse_markdown_list",
    "parse_markdown_list(text)\n--\n\n"
    "Returns the items of the lines that begin with '-', '*', '+' or '\xE2\x80\xA2'\n"
    "followed by a space; other lines are ignored.\n\n"
    "    >>> parse_markdown_list(\"Items:\\n- apples\\n* pears\")\n"
    "    ['apples', 'pears']",
    "(text: str) -> list[str]");

// kValueErrors is given to the two parsers documented to raise ValueError, this one and
// parse_react_step; the other entries here go without it.
constexpr FunctionEntry kParseBoolean = function<&parse_boolean, kValueErrors>(
    "parse_boolean",
    "parse_boolean(text)\n--\n\n"
    "Returns True or False for the first word of the text that means yes\n"
    "(yes, y, true, t, 1, affirmative, correct, right) or no (no, n, false, f, 0,\n"
    "negative, incorrect, wrong), in any letter case. Raises ValueError when\n"
    "there is none.\n\n"
    "    >>> parse_boolean(\"The answer is: TRUE\")\n"
    "    True",
    "(text: str) -> bool");

// ReactAction and ReactFinal are annotation names; at run time the value is a plain dict, told
// apart by 'kind'.
constexpr FunctionEntry kParseReactStep = function<&parse_react_step, kValueErrors>(
    "parse_react_step",
    "parse_react_step(text)\n--\n\n"
    "Parses one reply in the ReAct text format into a dict: {'kind': 'action',\n"
    "'thought', 'tool', 'input'} or {'kind': 'final', 'thought', 'answer'}. The\n"
    "action input is read as JSON when it is JSON, else kept as a str. Raises\n"
    "ValueError when the reply has neither an action with its input nor a final\n"
    "answer.\n\n"
    "    >>> parse_react_step(\"Thought: look it up\\nAction: search\\nAction Input: {\\\"q\\\": \\\"x\\\"}\")\n"
    "    {'kind': 'action', 'thought': 'look it up', 'tool': 'search', 'input': {'q': 'x'}}",
    "(text: str) -> ReactAction | ReactFinal");

// Each instruction text has to ask for the form its parser reads, so a change to one side needs
// the same change on the other.
constexpr FunctionEntry kCommaListFormatInstructions = function<&comma_list_format_instructions>(
    "comma_list_format_instructions",
    "comma_list_format_instructions()\n--\n\n"
    "Returns the instruction text that asks for a comma-separated list, for\n"
    "parse_comma_list.\n\n"
    "    >>> prompt = question + \"\\n\\n\" + comma_list_format_instructions()",
    "() -> str");

constexpr FunctionEntry kNumberedListFormatInstructions = function<&numbered_list_format_instructions>(
    "numbered_list_format_instructions",
    "numbered_list_format_instructions()\n--\n\n"
    "Returns the instruction text that asks for a numbered list, for\n"
    "parse_numbered_list.\n\n"
    "    >>> prompt = question + \"\\n\\n\" + numbered_list_format_instructions()",
    "() -> str");

constexpr FunctionEntry kMarkdownListFormatInstructions = function<&markdown_list_format_instructions>(
    "markdown_list_format_instructions",
    "markdown_list_format_instructions()\n--\n\n"
    "Returns the instruction text that asks for a bulleted list, for\n"
    "parse_markdown_list.\n\n"
    "    >>> prompt = question + \"\\n\\n\" + markdown_list_format_instructions()",
    "() -> str");

constexpr FunctionEntry kBooleanFormatInstructions = function<&boolean_format_instructions>(
    "boolean_format_instructions",
    "boolean_format_instructions()\n--\n\n"
    "Returns the instruction text that asks for a yes or no, for parse_boolean.\n\n"
    "    >>> prompt = question + \"\\n\\n\" + boolean_format_instructions()",
    "() -> str");

constexpr FunctionEntry kXmlFormatInstructions = function<&xml_format_instructions>(
    "xml_format_instructions",
    "xml_format_instructions(tags)\n--\n\n"
    "Returns the instruction text that asks for each section wrapped in its\n"
    "tag, one line \"<tag>...</tag>\" per name in `tags`, for parse_xml_tags.\n\n"
    "    >>> prompt = question + \"\\n\\n\" + xml_format_instructions([\"answer\", \"reason\"])",
    "(tags: Sequence[str]) -> str");

constexpr FunctionEntry kReactFormatInstructions = function<&react_format_instructions>(
    "react_format_instructions",
    "react_format_instructions(tools)\n--\n\n"
    "Returns the instruction text that teaches the ReAct text format, listing\n"
    "each line of `tools` (typically \"name: description\"), for\n"
    "parse_react_step.\n\n"
    "    >>> system = react_format_instructions([\"search: web search\", \"calc: arithmetic\"])",
    "(tools: Sequence[str]) -> str");

// Reading starts at a '{' or '[', so a value that was read is a dict or a list, and None can't be
// confused with a JSON null.
constexpr FunctionEntry kParsePartialJson = function<&parse_partial_json>(
    "parse_partial_json",
    "parse_partial_json(text)\n--\n\n"
    "Returns the value of an unfinished JSON document (a streamed reply so far),\n"
    "read from its first '{' or '[' with open strings and containers closed and\n"
    "incomplete trailing parts dropped; None when there is no '{' or '[' or the\n"
    "repair does not read (an unfinished literal such as 'tr').\n\n"
    "    >>> parse_partial_json('Sure: {\"a\": 1, \"b\": [1, 2')\n"
    "    {'a': 1, 'b': [1, 2]}",
    "(text: str) -> Any");

// In the example the key "b" is cut off before it has a value, so it is dropped together with the
// comma before it, and the open brace is closed.
constexpr FunctionEntry kRepairPartialJson = function<&repair_partial_json>(
    "repair_partial_json",
    "repair_partial_json(text)\n--\n\n"
    "Returns the repaired text that parse_partial_json reads, starting at the\n"
    "first '{' or '['; None when the text holds neither.\n\n"
    "    >>> repair_partial_json('{\"a\": 1, \"b')\n"
    "    '{\"a\": 1}'",
    "(text: str) -> str | None");

constexpr FunctionEntry kParseMarkdownTables = function<&parse_markdown_tables>(
    "parse_markdown_tables",
    "parse_markdown_tables(text)\n--\n\n"
    "Returns every Markdown pipe table of the text as a dict {'headers': [...],\n"
    "'rows': [...]}, each row a dict of header to cell (\"\" for a missing cell).\n\n"
    "    >>> parse_markdown_tables(\"| a | b |\\n|---|---|\\n| 1 | 2 |\")\n"
    "    [{'headers': ['a', 'b'], 'rows': [{'a': '1', 'b': '2'}]}]",
    "(text: str) -> list[MarkdownTable]");

}  // namespace tarnwick::py::parsers
