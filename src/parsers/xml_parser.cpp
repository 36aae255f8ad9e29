#include "tarnwick/parsers/xml_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::parsers {

namespace {

using text::fold_ascii;
using text::trim;

// Every tag written in a (folded) text: the text between a '<' and the next
// '>' with no other '<' between them, with the offsets of its '<' in order.
// Built in one pass, so that looking up many names costs no pass each: the
// occurrences of "<name>" for a name without angle brackets are exactly
// these tags.
class TagIndex {
 public:
  explicit TagIndex(std::string_view folded) {
    std::size_t next_close = 0;  // the first '>' after the current '<' (npos: none left)
    for (std::size_t open = folded.find('<'); open != std::string_view::npos;) {
      const std::size_t next_open = folded.find('<', open + 1);
      if (next_close != std::string_view::npos && next_close <= open) next_close = folded.find('>', open + 1);
      if (next_close != std::string_view::npos && next_close < next_open) {
        offsets_[folded.substr(open + 1, next_close - open - 1)].push_back(open);
      }
      open = next_open;
    }
  }

  // The offset of the first tag `name` at or after `from`; npos when none.
  std::size_t first_at_or_after(std::string_view name, std::size_t from) const {
    const auto tag = offsets_.find(name);
    if (tag == offsets_.end()) return std::string_view::npos;
    const auto at = std::lower_bound(tag->second.begin(), tag->second.end(), from);
    return at == tag->second.end() ? std::string_view::npos : *at;
  }

 private:
  std::unordered_map<std::string_view, std::vector<std::size_t>> offsets_;
};

// A reference is at most '&', 10 bytes of body and ';'.
constexpr std::size_t kReferenceSearch = 11;

// An unsigned 32-bit number in `base`, one leading '+' allowed, at least one
// digit, nothing else.
std::optional<std::uint32_t> read_number(std::string_view digits, int base) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The character a reference (without '&' and ';') names, or nullopt.
std::optional<std::uint32_t> referenced_character(std::string_view body) {
  if (body == "quot") return '"';
  if (body == "apos") return '\'';
  if (body == "amp") return '&';
  if (body == "lt") return '<';
  if (body == "gt") return '>';
  if (!body.starts_with('#')) return std::nullopt;
  body.remove_prefix(1);
  const bool is_hex = body.starts_with('x') || body.starts_with('X');
  const std::optional<std::uint32_t> value = is_hex ? read_number(body.substr(1), 16) : read_number(body, 10);
  if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
  return value;
}

bool is_name_byte(char byte) noexcept {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '_' || byte == '-' || byte == '.';
}

// The tree reader: one forward pass; `position_` never moves back.
class TreeReader {
 public:
  explicit TreeReader(std::string_view text) : text_(text) {}

  std::vector<XmlElement> read_top_level() { return read_children(std::string_view(), 0).elements; }

 private:
  struct Children {
    std::vector<XmlElement> elements;
    bool is_closed = false;
  };

  // Reads elements until the closing tag of `expected` (none at the top
  // level), with `depth` elements open around them.
  Children read_children(std::string_view expected, std::size_t depth) {
    Children children;
    while (true) {
      const std::size_t open = text_.find('<', position_);
      if (open == std::string_view::npos) {
        position_ = text_.size();
        return children;
      }
      if (!expected.empty() && is_closing_tag(open, expected)) {
        position_ = open + 3 + expected.size();
        children.is_closed = true;
        return children;
      }
      if (open + 1 == text_.size() || text_[open + 1] == '?' || text_[open + 1] == '!' || text_[open + 1] == '/') {
        position_ = open + 1;
        continue;
      }
      std::size_t name_end = open + 1;
      while (name_end < text_.size() && is_name_byte(text_[name_end])) ++name_end;
      const std::size_t tag_end = name_end == text_.size() ? std::string_view::npos : next_close_from(name_end);
      if (name_end == open + 1 || tag_end == std::string_view::npos || depth >= kMaxXmlDepth) {
        position_ = open + 1;
        continue;
      }
      std::string name(text_.substr(open + 1, name_end - open - 1));
      position_ = tag_end + 1;
      const std::size_t content_start = position_;
      Children inner = read_children(name, depth + 1);
      const std::size_t content_end = inner.is_closed ? position_ - 3 - name.size() : text_.size();
      core::Json value;
      if (!inner.elements.empty()) {
        value = group_xml_children(std::move(inner.elements));
      } else {
        value = decode_xml_entities(trim(text_.substr(content_start, content_end - content_start)));
      }
      children.elements.push_back(XmlElement{std::move(name), std::move(value)});
    }
  }

  // "</" + name (any case) + spaces or tabs + ">" at `open`.
  bool is_closing_tag(std::size_t open, std::string_view name) const {
    if (open + 1 >= text_.size() || text_[open + 1] != '/') return false;
    std::size_t offset = open + 2;
    if (text_.size() - offset < name.size()) return false;
    for (char byte : name) {
      if (fold_ascii(text_[offset++]) != fold_ascii(byte)) return false;
    }
    while (offset < text_.size() && (text_[offset] == ' ' || text_[offset] == '\t')) ++offset;
    return offset < text_.size() && text_[offset] == '>';
  }

  // The first '>' at or after `from`. Queries only move forward, so the
  // answer is kept until a query passes it: a text of many '<' without '>'
  // stays linear.
  std::size_t next_close_from(std::size_t from) {
    if (!is_close_known_ || (next_close_ != std::string_view::npos && next_close_ < from)) {
      next_close_ = text_.find('>', from);
      is_close_known_ = true;
    }
    return next_close_;
  }

  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t next_close_ = std::string_view::npos;
  bool is_close_known_ = false;
};

}  // namespace

std::string decode_xml_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t ampersand = text.find('&', offset);
    if (ampersand == std::string_view::npos) {
      out.append(text.substr(offset));
      break;
    }
    out.append(text.substr(offset, ampersand - offset));
    const std::size_t semicolon = text.substr(ampersand + 1, kReferenceSearch).find(';');
    if (semicolon == std::string_view::npos) {
      out.push_back('&');
      offset = ampersand + 1;
      continue;
    }
    const std::string_view body = text.substr(ampersand + 1, semicolon);
    if (const std::optional<std::uint32_t> character = referenced_character(body)) {
      text::append_utf8(out, *character);
    } else {
      out.append(text.substr(ampersand, semicolon + 2));
    }
    offset = ampersand + semicolon + 2;
  }
  return out;
}

std::map<std::string, std::string> parse_xml_tags_text(std::string_view text, const std::vector<std::string>& tags) {
  std::map<std::string, std::string> found;
  if (tags.empty()) return found;
  const std::string folded = fold_ascii(text);
  const TagIndex written(folded);
  for (const std::string& tag : tags) {
    const std::string folded_tag = fold_ascii(tag);
    std::size_t open = 0;
    std::size_t close = 0;
    std::size_t content_start = 0;
    if (folded_tag.find_first_of("<>") == std::string::npos) {
      open = written.first_at_or_after(folded_tag, 0);
      if (open == std::string::npos) continue;
      content_start = open + folded_tag.size() + 2;
      close = written.first_at_or_after("/" + folded_tag, content_start);
    } else {
      // A name with an angle bracket of its own is no single tag of the
      // text: it is sought as it is.
      const std::string opening = "<" + folded_tag + ">";
      open = text::find_folded(folded, opening);
      if (open == std::string::npos) continue;
      content_start = open + opening.size();
      close = text::find_folded(folded, "</" + folded_tag + ">", content_start);
    }
    if (close == std::string::npos) continue;
    found.insert_or_assign(tag, decode_xml_entities(trim(text.substr(content_start, close - content_start))));
  }
  return found;
}

std::vector<XmlElement> parse_nested_xml_text(std::string_view text) { return TreeReader(text).read_top_level(); }

core::Json group_xml_children(std::vector<XmlElement> elements) {
  core::Json object = core::Json::object();
  for (XmlElement& element : elements) {
    const auto member = object.find(element.name);
    if (member == object.end()) {
      object[std::move(element.name)] = std::move(*element.value);
      continue;
    }
    core::Json& existing = member.value();
    if (existing.is_array()) {
      existing.push_back(std::move(*element.value));
    } else {
      existing = core::Json::array({std::move(existing), std::move(*element.value)});
    }
  }
  return object;
}

std::string xml_format_instructions_text(const std::vector<std::string>& tags) {
  std::string text = "Format your response using XML tags. Wrap each section in its matching tag:\n";
  for (std::size_t tag_idx = 0; tag_idx < tags.size(); ++tag_idx) {
    if (tag_idx > 0) text.push_back('\n');
    text += "<" + tags[tag_idx] + ">...</" + tags[tag_idx] + ">";
  }
  text +=
      "\nUse the tags exactly as shown. Do not include attributes. Use `&lt;`, `&gt;`, `&amp;` to escape literal "
      "angle brackets and ampersands inside content.";
  return text;
}

}  // namespace tarnwick::parsers
