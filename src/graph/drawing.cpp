#include "tarnwick/graph/drawing.hpp"

#include <fmt/format.h>


#include "tarnwick/graph/node.hpp"
#include "tarnwick/text/boundaries.hpp"

namespace tarnwick::graph {

namespace {

bool is_ascii_word_char(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '_';
}

// The entity code for an ASCII byte that could end a label, start a new
// statement or directive, or be read as markup by a page that renders the
// label as HTML; nullptr for a byte that may stand as it is.
const char* label_entity(unsigned char byte) {
  switch (byte) {
    case '"': return "#quot;";
    case '&': return "#amp;";
    case '<': return "#lt;";
    case '>': return "#gt;";
    case '#': return "#35;";  // would start an entity code of its own
    case '%': return "#37;";  // "%%" starts a comment or a directive
    case '(': return "#40;";
    case ')': return "#41;";
    case ';': return "#59;";  // ends a statement
    case '[': return "#91;";
    case ']': return "#93;";
    case '`': return "#96;";
    case '{': return "#123;";
    case '|': return "#124;";
    case '}': return "#125;";
    default: return nullptr;
  }
}

}  // namespace

std::string mermaid_label(std::string_view name) {
  std::string label;
  label.reserve(name.size());
  for (std::size_t at = 0; at < name.size(); ++at) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x20 || byte == 0x7F) {
      // Line feeds and carriage returns would end the statement; no control
      // character belongs in a label as it is.
      label += fmt::format("#{};", byte);
    } else if (const char* entity = label_entity(byte)) {
      label += entity;
    } else if (byte == 0xC2 && at + 1 < name.size() && static_cast<unsigned char>(name[at + 1]) == 0x85) {
      label += "#133;";  // U+0085, the next-line character
      ++at;
    } else if (byte == 0xE2 && at + 2 < name.size() && static_cast<unsigned char>(name[at + 1]) == 0x80 &&
               (static_cast<unsigned char>(name[at + 2]) == 0xA8 ||
                static_cast<unsigned char>(name[at + 2]) == 0xA9)) {
      // U+2028 and U+2029: line and paragraph separators end a line for the
      // script that parses the diagram.
      label += static_cast<unsigned char>(name[at + 2]) == 0xA8 ? "#8232;" : "#8233;";
      at += 2;
    } else {
      label.push_back(static_cast<char>(byte));
    }
  }
  return label;
}

std::string display_name(std::string_view name) {
  if (name == kStart) return "Start";
  if (name == kEnd) return "End";
  return std::string(name);
}

std::string mermaid_id(std::string_view name) {
  std::string id;
  id.reserve(name.size() + 1);
  for (const char character : name) {
    const auto byte = static_cast<unsigned char>(character);
    // A multi-byte character is replaced once, at its lead byte.
    if (text::is_continuation_byte(character)) continue;
    id.push_back(is_ascii_word_char(byte) ? character : '_');
  }
  if (id.empty() || (id.front() >= '0' && id.front() <= '9')) id.insert(id.begin(), 'n');
  return id;
}

std::string render_ascii(const GraphTopology& topology) {
  std::string text = "tarnwick StateGraph\n";
  text += fmt::format("  nodes ({}):\n", topology.nodes.size());
  for (const auto& node : topology.nodes) text += fmt::format("    - {}\n", display_name(node));
  text += "  edges:\n";
  for (const auto& [from, to] : topology.edges) {
    text += fmt::format("    {} -> {}\n", display_name(from), display_name(to));
  }
  for (const auto& source : topology.conditional) {
    text += fmt::format("    {} -> ? (conditional)\n", display_name(source));
  }
  return text;
}

std::string render_mermaid(const GraphTopology& topology) {
  std::string text = "graph TD\n";
  for (const auto& node : topology.nodes) {
    if (node == kEnd) {
      text += fmt::format("    {}(((End)))\n", mermaid_id(node));
    } else if (node == kStart) {
      text += fmt::format("    {}(({}))\n", mermaid_id(node), display_name(node));
    } else {
      text += fmt::format("    {}[{}]\n", mermaid_id(node), mermaid_label(node));
    }
  }
  for (const auto& [from, to] : topology.edges) text += fmt::format("    {} --> {}\n", mermaid_id(from), mermaid_id(to));
  for (const auto& source : topology.conditional) {
    const std::string id = mermaid_id(source);
    const std::string diamond = fmt::format("{}_q", id);
    text += fmt::format("    {}{{?}}\n", diamond);
    text += fmt::format("    {} -.-> {}\n", id, diamond);
  }
  return text;
}

}  // namespace tarnwick::graph
