// The filters that write text for another reader: HTML escaping and tag
// stripping, URL encoding, JSON, and printf-style formatting (its own file,
// filters_format.cpp). Every string
// they build is bounded by the string limit before it is built, and its bytes
// are charged to the work budget.
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "filters.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/prompts/template.hpp"

namespace tarnwick::prompts::internal {

namespace text_rules = ::tarnwick::text;

namespace {

// Goes byte by byte, which is sound for UTF-8 because the bytes of a multi-byte character never
// equal one of these five ASCII characters. Nothing checks for existing references, so `&amp;` in
// the input comes out as `&amp;amp;`.
void append_escaped(std::string& out, std::string_view text) {
  for (const char byte : text) {
    switch (byte) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += byte;
    }
  }
}

Value filter_escape(const FilterCall& call, const Value& value) {
  no_arguments(call);
  const std::string text = text_of(call, value);
  // Five is the worst growth per byte, reached by `&amp;`, `&#34;` and `&#39;`. A longer
  // replacement in append_escaped needs a larger factor here.
  check_string_size(call.context, text.size() * 5, call.offset);
  // Whole units of 16 bytes are charged: 40 bytes cost 2, and a text under 16 bytes costs 0.
  call.context.charge(text.size() / 16, call.offset);
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  check_string_size(call.context, out.size(), call.offset);
  return keep(std::move(out));
}

// Markup's striptags: comments and tags out, the character references of
// HTML's basic five back to characters, and runs of white space to one space.
Value filter_striptags(const FilterCall& call, const Value& value) {
  // Works in three passes whose order matters. Tags go first, so `&lt;b&gt;` is not taken for a
  // tag and ends up as the literal text `<b>`; white space goes last, so the gaps left by removed
  // tags collapse too. A removed tag leaves no space of its own: `a<br>b` gives `ab`.
  no_arguments(call);
  const std::string text = text_of(call, value);
  call.context.charge(text.size() / 16, call.offset);
  std::string bare;
  for (std::size_t index = 0; index < text.size();) {
    // Comments are tried before tags because they may hold a `>`: `<!-- a > b -->x` gives `x`,
    // where the tag rule alone would leave ` b -->x`. A comment that is never closed falls through
    // to the tag rule.
    if (text.compare(index, 4, "<!--") == 0) {
      const std::size_t close = text.find("-->", index + 4);
      if (close != std::string::npos) {
        index = close + 3;
        continue;
      }
    }
    // A `<` with no `>` anywhere after it is ordinary text, so `1 < 2` is kept whole.
    if (text[index] == '<') {
      const std::size_t close = text.find('>', index + 1);
      if (close != std::string::npos) {
        index = close + 1;
        continue;
      }
    }
    bare += text[index++];
  }
  // Matching is exact, including case and the closing semicolon. No entry is a prefix of another,
  // so their order does not affect the result.
  static constexpr std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#34;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}};
  std::string unescaped;
  // One pass that never looks again at what it wrote: `&amp;lt;` becomes `&lt;`, not `<`.
  for (std::size_t index = 0; index < bare.size();) {
    bool replaced = false;
    if (bare[index] == '&') {
      for (const auto& [reference, character] : kReferences) {
        if (bare.compare(index, reference.size(), reference) == 0) {
          unescaped += character;
          index += reference.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) unescaped += bare[index++];
  }
  std::string out;
  for (std::size_t index = 0; index < unescaped.size();) {
    const auto [code, length] = text_rules::decode_utf8_lenient_at(unescaped, index);
    if (text_rules::is_white_space(code)) {
      // The test for an empty `out` drops leading white space, and the test of its last byte
      // reduces a run to one space. At most one trailing space can therefore remain, which the
      // pop_back after the loop removes.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out.append(unescaped, index, length);
    }
    index += length;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return keep(std::move(out));
}

// Encodes bytes, not code points, so `é` in UTF-8 becomes `%C3%A9`. The two modes differ in two
// characters: a query writes a space as `+` and a slash as `%2F`, while the other mode writes
// `%20` and keeps the slash.
void append_quoted(std::string& out, std::string_view text, bool for_query) {
  for (const char byte : text) {
    const auto code = static_cast<unsigned char>(byte);
    const bool is_safe = (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9') ||
                         byte == '_' || byte == '.' || byte == '-' || byte == '~' || (!for_query && byte == '/');
    if (is_safe) {
      out += byte;
    } else if (for_query && byte == ' ') {
      out += '+';
    } else {
      constexpr char kHexDigits[] = "0123456789ABCDEF";
      out += '%';
      out += kHexDigits[code >> 4];
      out += kHexDigits[code & 0xF];
    }
  }
}

Value filter_urlencode(const FilterCall& call, const Value& value) {
  no_arguments(call);
  std::string out;
  auto pair = [&](const Value& key, const Value& item) {
    // An empty `out` marks the first pair. This holds even when key and item are both empty, since
    // each pair writes at least its `=`.
    if (!out.empty()) out += '&';
    append_quoted(out, to_str(call.context, key, call.offset), true);
    out += '=';
    append_quoted(out, to_str(call.context, item, call.offset), true);
    // The total is not known in advance here, so the size is checked after each pair to stop a
    // long map or list while it grows.
    check_string_size(call.context, out.size(), call.offset);
  };
  if (value.kind == Kind::kMap) {
    for (const Value& key : sequence_items(call.context, value, call.offset)) {
      pair(key, get_item(call.context, value, key, call.offset));
    }
  } else if (value.kind == Kind::kList || value.kind == Kind::kRange) {
    for (const Value& entry : sequence_items(call.context, value, call.offset)) {
      const ValueList parts = sequence_items(call.context, entry, call.offset);
      if (parts.size() != 2) call.context.fail("`urlencode` needs pairs", call.offset);
      pair(parts[0], parts[1]);
    }
  } else {
    const std::string text = text_of(call, value);
    // A byte becomes at most three characters, a percent sign and two hex digits.
    check_string_size(call.context, text.size() * 3, call.offset);
    append_quoted(out, text, false);
  }
  call.context.charge(out.size() / 16, call.offset);
  return keep(std::move(out));
}

// Python's json.dumps with sorted keys, made safe for HTML like Jinja's tojson.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t index = 0;
  while (index < text.size()) {
    const auto [code, length] = text_rules::decode_utf8_lenient_at(text, index);
    // The index moves on before the switch because its cases use `continue`, which goes straight
    // to the next character and skips the generic code below.
    index += length;
    switch (code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      case '\'': out += "\\u0027"; continue;
      default: break;
    }
    // Control characters and everything from 0x7F up are written as escapes, so the result is pure
    // ASCII.
    if (code < 0x20 || code >= 0x7F) {
      if (code >= 0x10000) {
        const std::uint32_t reduced = code - 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (reduced >> 10), 0xDC00 + (reduced & 0x3FF));
      } else {
        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code));
      }
    } else {
      out += static_cast<char>(code);
    }
  }
  out += '"';
}

// Calls itself for each list item and map value. `level` is 0 for the outermost value and serves
// both the depth limit and the indentation. A negative `indent` means one line. The size check on
// entry runs once per value, so a large structure is stopped during building.
void append_json(RenderContext& context, std::string& out, const Value& value, std::int64_t indent, std::size_t level,
                 std::size_t offset) {
  if (level > kMaxValueDepth) context.fail(fmt::format("value nested deeper than {} levels", kMaxValueDepth), offset);
  check_string_size(context, out.size(), offset);
  // With indent 2, an item at level 1 stands behind two spaces and the closing bracket of level 0
  // behind none.
  auto newline = [&](std::size_t depth) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * depth, ' ');
  };
  // The space after the comma is left out when a line break follows, so indented output has no
  // trailing spaces.
  const char* separator = indent < 0 ? ", " : ",";
  switch (value.kind) {
    // There is no break here: fail_undefined must not return, or an undefined value would be
    // written as `null`.
    case Kind::kUndefined: fail_undefined(context, value, offset);
    case Kind::kNone: out += "null"; return;
    case Kind::kBool: out += value.boolean ? "true" : "false"; return;
    case Kind::kInt: out += std::to_string(value.integer); return;
    case Kind::kFloat:
      // Python's json.dumps writes these same three words, though strict JSON has no such numbers.
      if (std::isnan(value.number)) {
        out += "NaN";
      } else if (std::isinf(value.number)) {
        out += value.number < 0 ? "-Infinity" : "Infinity";
      } else {
        append_float(out, value.number);
      }
      return;
    case Kind::kString:
      context.charge(value.text.size() / 16, offset);
      append_json_string(out, value.text);
      return;
    case Kind::kList: {
      const ValueList items = sequence_items(context, value, offset);
      // Returning before any newline keeps an empty list as `[]` even with an indent.
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t index = 0; index < items.size(); ++index) {
        if (index > 0) out += separator;
        newline(level + 1);
        append_json(context, out, items[index], indent, level + 1, offset);
      }
      newline(level);
      out += ']';
      return;
    }
    case Kind::kMap:
    case Kind::kNamespace: {
      // Brings both storage forms of a map into one list, so the writing below is shared. Only the
      // second form is sorted here; the first keeps the order its iterator gives. Keys compare by
      // bytes, so `Z` comes before `a`.
      std::vector<std::pair<std::string_view, Value>> entries;
      if (value.json != nullptr) {
        for (auto it = value.json->begin(); it != value.json->end(); ++it) entries.emplace_back(it.key(), Value::of_json(*it));
      } else {
        for (const auto& [key, item] : value.map()) entries.emplace_back(key, item);
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& left, const auto& right) { return left.first < right.first; });
      }
      context.charge(entries.size(), offset);
      if (entries.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t index = 0; index < entries.size(); ++index) {
        if (index > 0) out += separator;
        newline(level + 1);
        append_json_string(out, entries[index].first);
        out += ": ";
        append_json(context, out, entries[index].second, indent, level + 1, offset);
      }
      newline(level);
      out += '}';
      return;
    }
    // A range has no case above and ends here, so it must be turned into a list before `tojson`.
    default: context.fail(fmt::format("{} is not JSON serializable", type_name(value)), offset);
  }
}

Value filter_tojson(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"indent"});
  // A missing or `none` indent gives -1, the one-line form. A negative number is raised to 0,
  // which still breaks lines but adds no spaces.
  const std::int64_t indent = arguments.has(0) ? std::max<std::int64_t>(0, arguments.integer(0, 0)) : -1;
  // The cap also limits how much white space one line break can add between two size checks.
  if (indent > 64) call.context.fail("`tojson` indent must be at most 64", call.offset);
  std::string out;
  append_json(call.context, out, value, indent, 0, call.offset);
  check_string_size(call.context, out.size(), call.offset);
  return keep(std::move(out));
}

// None of these sets takes_undefined, so it stays false for the whole table.
constexpr Filter kEncodingFilters[] = {
    {"e", filter_escape},           {"escape", filter_escape},   {"format", filter_format},
    {"striptags", filter_striptags}, {"tojson", filter_tojson}, {"urlencode", filter_urlencode},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run.
std::span<const Filter> encoding_filters() { return kEncodingFilters; }

}  // namespace tarnwick::prompts::internal
