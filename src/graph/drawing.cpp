#include "tarnwick/graph/drawing.hpp"

#include <fmt/format.h>

#include <iterator>

#include "tarnwick/graph/node.hpp"

namespace tarnwick::graph {

namespace {

bool is_ascii_word_char(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '_';
}

bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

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
    if (is_utf8_continuation(byte)) continue;
    id.push_back(is_ascii_word_char(byte) ? character : '_');
  }
  if (id.empty() || (id.front() >= '0' && id.front() <= '9')) id.insert(id.begin(), 'n');
  return id;
}

std::string render_ascii(const GraphTopology& topology) {
  std::string text = "tarnwick StateGraph\n";
  auto out = std::back_inserter(text);
  fmt::format_to(out, "  nodes ({}):\n", topology.nodes.size());
  for (const auto& node : topology.nodes) fmt::format_to(out, "    - {}\n", display_name(node));
  text += "  edges:\n";
  for (const auto& [from, to] : topology.edges) {
    fmt::format_to(out, "    {} -> {}\n", display_name(from), display_name(to));
  }
  for (const auto& source : topology.conditional) {
    fmt::format_to(out, "    {} -> ? (conditional)\n", display_name(source));
  }
  return text;
}

std::string render_mermaid(const GraphTopology& topology) {
  std::string text = "graph TD\n";
  auto out = std::back_inserter(text);
  for (const auto& node : topology.nodes) {
    if (node == kEnd) {
      fmt::format_to(out, "    {}(((End)))\n", mermaid_id(node));
    } else if (node == kStart) {
      fmt::format_to(out, "    {}(({}))\n", mermaid_id(node), display_name(node));
    } else {
      fmt::format_to(out, "    {}[{}]\n", mermaid_id(node), display_name(node));
    }
  }
  for (const auto& [from, to] : topology.edges) fmt::format_to(out, "    {} --> {}\n", mermaid_id(from), mermaid_id(to));
  for (const auto& source : topology.conditional) {
    const std::string id = mermaid_id(source);
    const std::string diamond = fmt::format("{}_q", id);
    fmt::format_to(out, "    {}{{?}}\n", diamond);
    fmt::format_to(out, "    {} -.-> {}\n", id, diamond);
  }
  return text;
}

}  // namespace tarnwick::graph
