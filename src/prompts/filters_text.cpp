// The filters that make text: case changes, trimming, replacing, indenting,
// escaping, printf-style formatting, truncating, centring, tag stripping,
// URL encoding and JSON. Every string they build is bounded by the string
// limit before it is built, and its bytes are charged to the work budget.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "filters.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/prompts/template.hpp"

namespace tarnwick::prompts::internal {

namespace text_rules = ::tarnwick::text;

namespace {

icu::UnicodeString to_unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string text_of(const FilterCall& call, const Value& value) { return to_str(call.context, value, call.offset); }

Value keep(std::string text) { return Value::of_string(std::move(text)); }

void no_arguments(const FilterCall& call) { const Arguments arguments(call, {}); }

Value filter_safe(const FilterCall& call, const Value& value) {
  no_arguments(call);
  return value;
}

Value filter_string(const FilterCall& call, const Value& value) {
  no_arguments(call);
  if (value.kind == Kind::kString) return value;
  return keep(text_of(call, value));
}

Value case_filter(const FilterCall& call, const Value& value, std::string (*map)(std::string_view)) {
  no_arguments(call);
  const std::string text = text_of(call, value);
  call.context.charge(text.size() / 16, call.offset);
  std::string mapped = map(text);
  check_string_size(call.context, mapped.size(), call.offset);
  return keep(std::move(mapped));
}

Value filter_upper(const FilterCall& call, const Value& value) { return case_filter(call, value, upper_case); }
Value filter_lower(const FilterCall& call, const Value& value) { return case_filter(call, value, lower_case); }
Value filter_capitalize(const FilterCall& call, const Value& value) { return case_filter(call, value, capitalized); }
// Jinja's title, which is not Python's: words are cut only at runs of
// white space and of - ( { [ <, and each piece (the cuts too) has its first
// character raised and the rest lowered, so "they're" stays "They're".
std::string jinja_title(std::string_view text) {
  std::string out;
  auto is_cut = [&](std::size_t index, std::size_t* length) {
    const auto [code, size] = text_rules::decode_utf8_lenient_at(text, index);
    *length = size;
    return code == '-' || code == '(' || code == '{' || code == '[' || code == '<' || text_rules::is_white_space(code);
  };
  std::size_t index = 0;
  while (index < text.size()) {
    std::size_t length = 0;
    const bool cut = is_cut(index, &length);
    std::size_t end = index + length;
    while (end < text.size()) {
      std::size_t next = 0;
      if (is_cut(end, &next) != cut) break;
      end += next;
    }
    out += upper_case(text.substr(index, length));
    out += lower_case(text.substr(index + length, end - index - length));
    index = end;
  }
  return out;
}

Value filter_title(const FilterCall& call, const Value& value) { return case_filter(call, value, jinja_title); }

Value filter_trim(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"chars"});
  const std::string text = text_of(call, value);
  std::optional<std::string> chars;
  if (arguments.has(0)) chars = arguments.text(0, "");
  return keep(std::string(strip_text(text, chars, true, true)));
}

Value filter_replace(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"old", "new", "count"});
  if (!arguments.has(0) || !arguments.has(1)) call.context.fail("`replace` needs `old` and `new`", call.offset);
  const std::string text = text_of(call, value);
  return keep(replace_text(call.context, text, arguments.text(0, ""), arguments.text(1, ""), arguments.integer(2, -1),
                           call.offset));
}

Value filter_indent(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"width", "first", "blank"});
  std::string indentation;
  if (arguments.has(0) && arguments.get(0).kind == Kind::kString) {
    indentation = std::string(arguments.get(0).text);
  } else {
    const std::int64_t width = arguments.integer(0, 4);
    if (width > 0) {
      check_string_size(call.context, static_cast<std::size_t>(width), call.offset);
      indentation.assign(static_cast<std::size_t>(width), ' ');
    }
  }
  const bool first = arguments.flag(1, false);
  const bool blank = arguments.flag(2, false);
  if (value.kind != Kind::kString) call.context.fail(fmt::format("`indent` needs a string, not {}", type_name(value)), call.offset);
  const std::string text = text_of(call, value) + "\n";
  // Line by line, without a list of the lines: a text of newlines alone
  // would make one entry per byte.
  std::string out;
  std::size_t begin = 0;
  bool is_first = true;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    const std::string_view line = std::string_view(text).substr(begin, end - begin);
    if (!is_first) out += '\n';
    const bool indents = is_first ? first : (blank || !line.empty());
    if (indents) out += indentation;
    out += line;
    check_string_size(call.context, out.size(), call.offset);
    is_first = false;
    begin = end + 1;
  }
  call.context.charge(out.size() / 16, call.offset);
  return keep(std::move(out));
}

Value filter_wordcount(const FilterCall& call, const Value& value) {
  no_arguments(call);
  const std::string text = text_of(call, value);
  call.context.charge(text.size() / 16, call.offset);
  std::int64_t words = 0;
  bool in_word = false;
  for (const char byte : text) {
    const auto code = static_cast<unsigned char>(byte);
    const bool is_word = code >= 0x80 || (code >= '0' && code <= '9') || (code >= 'a' && code <= 'z') ||
                         (code >= 'A' && code <= 'Z') || code == '_';
    if (is_word && !in_word) ++words;
    in_word = is_word;
  }
  return Value::of_int(words);
}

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
  check_string_size(call.context, text.size() * 5, call.offset);
  call.context.charge(text.size() / 16, call.offset);
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  check_string_size(call.context, out.size(), call.offset);
  return keep(std::move(out));
}

// Python's printf-style `%` formatting for the conversions templates use:
// s r d i f F e g x X o c and %%, with flags, width and precision, taking
// values by position or, with `%(name)s`, from keyword arguments.
Value filter_format(const FilterCall& call, const Value& value) {
  const std::string text = text_of(call, value);
  const std::string_view pattern = text;
  const std::size_t positional = call.args.size() - call.keywords.size();
  for (const Value& argument : call.args) require_defined(call.context, argument, call.offset);
  std::size_t next = 0;
  std::string out;
  for (std::size_t index = 0; index < pattern.size(); ++index) {
    if (pattern[index] != '%') {
      out += pattern[index];
      continue;
    }
    if (++index >= pattern.size()) call.context.fail("incomplete format", call.offset);
    const Value* argument = nullptr;
    if (pattern[index] == '(') {
      const std::size_t close = pattern.find(')', index);
      if (close == std::string_view::npos) call.context.fail("incomplete format key", call.offset);
      const std::string_view key = pattern.substr(index + 1, close - index - 1);
      for (std::size_t keyword = 0; keyword < call.keywords.size(); ++keyword) {
        if (call.keywords[keyword] == key) argument = &call.args[positional + keyword];
      }
      if (argument == nullptr) call.context.fail(fmt::format("format key `{}` not given", key), call.offset);
      index = close + 1;
    }
    std::string spec = "%";
    while (index < pattern.size() && std::string_view("-+ #0").find(pattern[index]) != std::string_view::npos) {
      spec += pattern[index++];
    }
    auto number = [&] {
      std::size_t digits = 0;
      while (index < pattern.size() && pattern[index] >= '0' && pattern[index] <= '9' && digits < 4) {
        spec += pattern[index++];
        ++digits;
      }
      if (index < pattern.size() && pattern[index] >= '0' && pattern[index] <= '9') {
        call.context.fail("format width too large", call.offset);
      }
    };
    number();
    if (index < pattern.size() && pattern[index] == '.') {
      spec += pattern[index++];
      number();
    }
    if (index >= pattern.size()) call.context.fail("incomplete format", call.offset);
    const char conversion = pattern[index];
    if (conversion == '%') {
      out += '%';
      continue;
    }
    if (argument == nullptr) {
      if (next >= positional) call.context.fail("not enough arguments for format string", call.offset);
      argument = &call.args[next++];
    }
    char buffer[512];
    switch (conversion) {
      case 's':
      case 'r': {
        std::string text;
        if (conversion == 'r' && argument->kind == Kind::kString) {
          Value list = Value::of_list({*argument});
          text = to_str(call.context, list, call.offset);
          text = text.substr(1, text.size() - 2);
        } else {
          text = to_str(call.context, *argument, call.offset);
        }
        // Width and precision count characters; the pattern is ASCII here.
        spec += 's';
        const int needed = std::snprintf(nullptr, 0, spec.c_str(), text.c_str());
        check_string_size(call.context, out.size() + static_cast<std::size_t>(std::max(needed, 0)), call.offset);
        std::string piece(static_cast<std::size_t>(std::max(needed, 0)) + 1, '\0');
        std::snprintf(piece.data(), piece.size(), spec.c_str(), text.c_str());
        piece.pop_back();
        out += piece;
        break;
      }
      case 'd':
      case 'i':
      case 'x':
      case 'X':
      case 'o':
      case 'c': {
        if (!argument->is_number()) {
          call.context.fail(fmt::format("%{} format: a number is required, not {}", conversion, type_name(*argument)),
                            call.offset);
        }
        const std::int64_t integer = argument->kind == Kind::kInt    ? argument->integer
                                     : argument->kind == Kind::kBool ? argument->boolean
                                                                     : static_cast<std::int64_t>(argument->number);
        if (conversion == 'c') {
          text_rules::append_utf8(out, static_cast<char32_t>(integer));
          break;
        }
        spec += "ll";
        spec += conversion == 'i' ? 'd' : conversion;
        std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<long long>(integer));
        out += buffer;
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        if (!argument->is_number()) {
          call.context.fail(fmt::format("%{} format: a number is required, not {}", conversion, type_name(*argument)),
                            call.offset);
        }
        const double number = argument->kind == Kind::kFloat ? argument->number
                              : argument->kind == Kind::kInt ? static_cast<double>(argument->integer)
                                                             : argument->boolean;
        if (std::fabs(number) >= 1e300 && (conversion == 'f' || conversion == 'F')) {
          call.context.fail("number too large to format", call.offset);
        }
        spec += conversion;
        std::snprintf(buffer, sizeof buffer, spec.c_str(), number);
        out += buffer;
        break;
      }
      default:
        call.context.fail(fmt::format("unsupported format character `{}`", conversion), call.offset);
    }
    check_string_size(call.context, out.size(), call.offset);
  }
  if (next < positional) call.context.fail("not all arguments converted during string formatting", call.offset);
  call.context.charge(out.size() / 16, call.offset);
  return keep(std::move(out));
}

std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

// The byte offset after the first `characters` characters.
std::size_t byte_offset(std::string_view text, std::size_t characters) {
  std::size_t index = 0;
  while (index < text.size() && characters > 0) {
    index += text_rules::decode_utf8_lenient_at(text, index).length;
    --characters;
  }
  return index;
}

Value filter_truncate(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"length", "killwords", "end", "leeway"});
  const std::int64_t length = arguments.integer(0, 255);
  const bool kill_words = arguments.flag(1, false);
  const std::string end = arguments.text(2, "...");
  const std::int64_t leeway = arguments.integer(3, 5);
  const auto end_length = static_cast<std::int64_t>(count_characters(end));
  if (length < end_length) call.context.fail("expected length >= len(end)", call.offset);
  if (leeway < 0) call.context.fail("expected leeway >= 0", call.offset);
  if (value.kind != Kind::kString) {
    // A sequence short enough is given back whole; nothing else can be cut.
    if (value.kind == Kind::kList || value.kind == Kind::kMap || value.kind == Kind::kRange) {
      if (static_cast<std::int64_t>(length_of(call.context, value, call.offset)) <= length + leeway) return value;
    }
    call.context.fail(fmt::format("`truncate` needs a string, not {}", type_name(value)), call.offset);
  }
  const std::string text = text_of(call, value);
  call.context.charge(text.size() / 16, call.offset);
  if (static_cast<std::int64_t>(count_characters(text)) <= length + leeway) return keep(text);
  std::string_view kept = std::string_view(text).substr(0, byte_offset(text, static_cast<std::size_t>(length - end_length)));
  if (!kill_words) {
    const std::size_t space = kept.rfind(' ');
    if (space != std::string_view::npos) kept = kept.substr(0, space);
  }
  return keep(std::string(kept) + end);
}

Value filter_center(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"width"});
  const std::string text = text_of(call, value);
  const std::int64_t width = arguments.integer(0, 80);
  const auto size = static_cast<std::int64_t>(count_characters(text));
  if (width <= size) return keep(text);
  check_string_size(call.context, text.size() + static_cast<std::size_t>(width - size), call.offset);
  call.context.charge(static_cast<std::size_t>(width) / 16, call.offset);
  // Python puts the odd space on the left when the width is odd.
  const std::int64_t margin = width - size;
  const std::int64_t left = margin / 2 + (margin & width & 1);
  std::string out(static_cast<std::size_t>(left), ' ');
  out += text;
  out.append(static_cast<std::size_t>(margin - left), ' ');
  return keep(std::move(out));
}

// Markup's striptags: comments and tags out, the character references of
// HTML's basic five back to characters, and runs of white space to one space.
Value filter_striptags(const FilterCall& call, const Value& value) {
  no_arguments(call);
  const std::string text = text_of(call, value);
  call.context.charge(text.size() / 16, call.offset);
  std::string bare;
  for (std::size_t index = 0; index < text.size();) {
    if (text.compare(index, 4, "<!--") == 0) {
      const std::size_t close = text.find("-->", index + 4);
      if (close != std::string::npos) {
        index = close + 3;
        continue;
      }
    }
    if (text[index] == '<') {
      const std::size_t close = text.find('>', index + 1);
      if (close != std::string::npos) {
        index = close + 1;
        continue;
      }
    }
    bare += text[index++];
  }
  static constexpr std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#34;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}};
  std::string unescaped;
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
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out.append(unescaped, index, length);
    }
    index += length;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return keep(std::move(out));
}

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
      fmt::format_to(std::back_inserter(out), "%{:02X}", code);
    }
  }
}

Value filter_urlencode(const FilterCall& call, const Value& value) {
  no_arguments(call);
  std::string out;
  auto pair = [&](const Value& key, const Value& item) {
    if (!out.empty()) out += '&';
    append_quoted(out, to_str(call.context, key, call.offset), true);
    out += '=';
    append_quoted(out, to_str(call.context, item, call.offset), true);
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

void append_json(RenderContext& context, std::string& out, const Value& value, std::int64_t indent, std::size_t level,
                 std::size_t offset) {
  if (level > kMaxValueDepth) context.fail(fmt::format("value nested deeper than {} levels", kMaxValueDepth), offset);
  check_string_size(context, out.size(), offset);
  auto newline = [&](std::size_t depth) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * depth, ' ');
  };
  const char* separator = indent < 0 ? ", " : ",";
  switch (value.kind) {
    case Kind::kUndefined: fail_undefined(context, value, offset);
    case Kind::kNone: out += "null"; return;
    case Kind::kBool: out += value.boolean ? "true" : "false"; return;
    case Kind::kInt: out += std::to_string(value.integer); return;
    case Kind::kFloat:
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
    default: context.fail(fmt::format("{} is not JSON serializable", type_name(value)), offset);
  }
}

Value filter_tojson(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"indent"});
  const std::int64_t indent = arguments.has(0) ? std::max<std::int64_t>(0, arguments.integer(0, 0)) : -1;
  if (indent > 64) call.context.fail("`tojson` indent must be at most 64", call.offset);
  std::string out;
  append_json(call.context, out, value, indent, 0, call.offset);
  check_string_size(call.context, out.size(), call.offset);
  return keep(std::move(out));
}

constexpr Filter kTextFilters[] = {
    {"capitalize", filter_capitalize}, {"center", filter_center},   {"e", filter_escape},
    {"escape", filter_escape},         {"format", filter_format},   {"indent", filter_indent},
    {"lower", filter_lower},           {"replace", filter_replace}, {"safe", filter_safe},
    {"string", filter_string},         {"striptags", filter_striptags}, {"title", filter_title},
    {"tojson", filter_tojson},         {"trim", filter_trim},       {"truncate", filter_truncate},
    {"upper", filter_upper},           {"urlencode", filter_urlencode}, {"wordcount", filter_wordcount},
};

}  // namespace

std::span<const Filter> text_filters() { return kTextFilters; }

std::string lower_case(std::string_view text) {
  icu::UnicodeString unicode = to_unicode(text);
  unicode.toLower(icu::Locale::getRoot());
  return to_utf8(unicode);
}

std::string upper_case(std::string_view text) {
  icu::UnicodeString unicode = to_unicode(text);
  unicode.toUpper(icu::Locale::getRoot());
  return to_utf8(unicode);
}

// Python's title(): a cased letter after an uncased character starts a word.
std::string title_case(std::string_view text, bool only_first) {
  icu::UnicodeString unicode = to_unicode(text);
  icu::UnicodeString out;
  bool previous_cased = false;
  bool is_first = true;
  for (int32_t index = 0; index < unicode.length();) {
    const UChar32 code = unicode.char32At(index);
    index += U16_LENGTH(code);
    const bool starts_word = only_first ? is_first : !previous_cased;
    const UChar32 mapped = starts_word ? u_totitle(code) : u_tolower(code);
    out.append(mapped);
    previous_cased = u_hasBinaryProperty(code, UCHAR_CASED) != 0;
    is_first = false;
  }
  return to_utf8(out);
}

std::string capitalized(std::string_view text) { return title_case(lower_case(text), true); }

std::string_view strip_text(std::string_view text, std::optional<std::string_view> chars, bool left, bool right) {
  if (!chars) {
    if (left && right) return text_rules::trim(text);
    return left ? text_rules::trim_start(text) : text_rules::trim_end(text);
  }
  auto is_stripped = [&](std::size_t index) {
    const auto [code, length] = text_rules::decode_utf8_lenient_at(text, index);
    for (std::size_t at = 0; at < chars->size();) {
      const auto [other, other_length] = text_rules::decode_utf8_lenient_at(*chars, at);
      if (other == code && other_length == length) return length;
      at += other_length;
    }
    return std::size_t{0};
  };
  if (left) {
    while (!text.empty()) {
      const std::size_t length = is_stripped(0);
      if (length == 0) break;
      text.remove_prefix(length);
    }
  }
  if (right) {
    while (!text.empty()) {
      std::size_t last = text.size() - 1;
      while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
      if (is_stripped(last) != text.size() - last) break;
      text.remove_suffix(text.size() - last);
    }
  }
  return text;
}

std::string replace_text(RenderContext& context, std::string_view text, std::string_view old_text,
                         std::string_view new_text, std::int64_t count, std::size_t offset) {
  std::string out;
  std::int64_t remaining = count;
  if (old_text.empty()) {
    // Python inserts the replacement around every character; walked in
    // place, never as a list of the characters.
    for (std::size_t index = 0; index < text.size();) {
      if (remaining != 0) {
        out += new_text;
        --remaining;
      }
      const std::size_t length = text_rules::decode_utf8_lenient_at(text, index).length;
      out.append(text.substr(index, length));
      index += length;
      check_string_size(context, out.size(), offset);
    }
    if (remaining != 0) out += new_text;
    check_string_size(context, out.size(), offset);
    context.charge(out.size() / 16, offset);
    return out;
  }
  std::size_t position = 0;
  while (remaining != 0) {
    const std::size_t found = text.find(old_text, position);
    if (found == std::string_view::npos) break;
    out.append(text.substr(position, found - position));
    out += new_text;
    check_string_size(context, out.size(), offset);
    position = found + old_text.size();
    --remaining;
  }
  out.append(text.substr(position));
  check_string_size(context, out.size(), offset);
  context.charge(out.size() / 16 + text.size() / 16, offset);
  return out;
}

}  // namespace tarnwick::prompts::internal
