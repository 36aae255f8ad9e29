// Reading answers that models wrap in XML-like tags ("<answer>...</answer>"),
// and the instruction text that asks for them.
//
// Neither reader is a conforming XML parser and neither rejects its input:
// both take what they can out of imperfect markup (missing closing tags,
// stray text, prose around the markup). Neither reads a DTD, and text
// content decodes only the five predefined entities and numeric character
// references, so nothing in the input can make the output grow beyond it.
// Comparisons of tag names fold the letters A to Z only.
//
// Pure functions; any thread, at the same time.
//
//   parse_xml_tags_text("<answer> 42 </answer>", {"answer"})  // {"answer": "42"}
//   group_xml_children(parse_nested_xml_text("<r><a>1</a><a>2</a></r>"))
//       // {"r": {"a": ["1", "2"]}}
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/json.hpp"

namespace tarnwick::parsers {

// Nesting beyond this many open elements is not read as structure: deeper
// opening tags stay in the text of the innermost element read. Keeps the
// tree (and its conversions) within the depth the JSON reader allows.
inline constexpr std::size_t kMaxXmlDepth = 128;

// One element read by the tree reader: its name and its value (a string for
// an element without child elements, else the object of its children).
struct XmlElement {
  std::string name;
  core::BoxedJson value;
};

// Replaces "&quot;", "&apos;", "&amp;", "&lt;", "&gt;" and numeric references
// ("&#65;", "&#x41;") naming a Unicode scalar value; every other text,
// unknown references included, is copied unchanged. A reference ends at the
// first ';' within the 11 bytes after its '&'.
std::string decode_xml_entities(std::string_view text);

// For each tag name t, the trimmed and decoded text between the first "<t>"
// and the first "</t>" after it (both found case-insensitively). Tags not
// found (or not closed) get no entry; keys are the names as given.
std::map<std::string, std::string> parse_xml_tags_text(std::string_view text, const std::vector<std::string>& tags);

// Every element of the text, nested, in text order; empty when the text
// holds none. An element never closed takes the rest of the text; a closing
// tag that closes nothing is text; "<br/>" opens an element like "<br>".
std::vector<XmlElement> parse_nested_xml_text(std::string_view text);

// The object of an element list: one member per name (ascending byte order),
// names repeated among siblings collected into an array in text order.
core::Json group_xml_children(std::vector<XmlElement> elements);

// "Format your response using XML tags. ..." with one line "<t>...</t>" per
// tag name, then the closing advice on attributes and escapes.
std::string xml_format_instructions_text(const std::vector<std::string>& tags);

}  // namespace tarnwick::parsers
