// The XML readers on arbitrary bytes (the first 64 bytes give the flat
// reader's tag names): no crash, leak or hang, whatever the nesting or the
// markup's faults; the flat reader finds what a plain search for each tag
// finds; the tree stays within the depth bound; the texts read from UTF-8
// input are UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/parsers/xml_parser.hpp"

namespace {

std::size_t depth_of(const tarnwick::core::Json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

void check_strings(const tarnwick::core::Json& value) {
  if (value.is_string() && !tarnwick::text::is_valid_utf8(value.get_ref<const std::string&>())) std::abort();
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (!tarnwick::text::is_valid_utf8(key)) std::abort();
      check_strings(item);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) check_strings(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool is_utf8 = tarnwick::text::is_valid_utf8(text);

  // Tag names: the runs of letters in the first 64 bytes.
  std::vector<std::string> tags;
  std::string current;
  for (char byte : text.substr(0, 64)) {
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) {
      current.push_back(byte);
    } else if (!current.empty()) {
      tags.push_back(std::move(current));
      current.clear();
    }
  }
  if (!tags.empty()) tags.push_back("/" + tags.front());  // a name that reads like a closing tag
  const std::map<std::string, std::string> found = tarnwick::parsers::parse_xml_tags_text(text, tags);
  for (const auto& [tag, content] : found) {
    if (is_utf8 && !tarnwick::text::is_valid_utf8(content)) std::abort();
  }
  // The flat reader finds what a plain search for each tag finds.
  namespace text_rules = tarnwick::text;
  const std::string folded = text_rules::fold_ascii(text);
  std::map<std::string, std::string> sought;
  for (const std::string& tag : tags) {
    const std::string opening = text_rules::fold_ascii("<" + tag + ">");
    const std::size_t open = folded.find(opening);
    if (open == std::string::npos) continue;
    const std::size_t content_start = open + opening.size();
    const std::size_t close = folded.find(text_rules::fold_ascii("</" + tag + ">"), content_start);
    if (close == std::string::npos) continue;
    sought[tag] = tarnwick::parsers::decode_xml_entities(
        text_rules::trim(text.substr(content_start, close - content_start)));
  }
  if (found != sought) std::abort();

  std::vector<tarnwick::parsers::XmlElement> elements = tarnwick::parsers::parse_nested_xml_text(text);
  if (elements.empty()) return 0;
  const tarnwick::core::Json tree = tarnwick::parsers::group_xml_children(std::move(elements));
  // Each element adds an object level and repeated names an array level.
  if (depth_of(tree) > 2 * (tarnwick::parsers::kMaxXmlDepth + 1)) std::abort();
  if (is_utf8) check_strings(tree);
  return 0;
}
