// The built-in filters and tests. Each takes its arguments by position or by
// keyword, as the Jinja names them; case changes follow Unicode (ICU's full
// mappings, root locale).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "tarnwick/prompts/template.hpp"
#include "value.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::prompts::internal {

namespace {

namespace text_rules = ::tarnwick::text;

// Binds positional and keyword arguments to a filter's parameter names.
class Arguments {
 public:
  // args holds the positional values first and the keyword values last, in the order of keywords,
  // so the difference of the sizes is the positional count. Each value goes to the slot of its
  // parameter in names; slots left empty mean the argument was not passed. For sum(start=5) args
  // is {5}, the positional count is 0, and 5 lands in slot 1.
  Arguments(RenderContext& context, std::string_view filter, const ValueList& args,
            const std::vector<std::string>& keywords, std::initializer_list<std::string_view> names,
            std::size_t offset)
      : context_(context), offset_(offset) {
    const std::size_t positional = args.size() - keywords.size();
    if (positional > names.size()) {
      context.fail(fmt::format("`{}` takes at most {} arguments", filter, names.size()), offset);
    }
    values_.resize(names.size());
    std::size_t index = 0;
    for (const std::string_view name : names) {
      names_.push_back(name);
      if (index < positional) values_[index] = args[index];
      ++index;
    }
    for (std::size_t keyword = 0; keyword < keywords.size(); ++keyword) {
      const auto found = std::find(names_.begin(), names_.end(), keywords[keyword]);
      if (found == names_.end()) {
        context.fail(fmt::format("`{}` has no argument `{}`", filter, keywords[keyword]), offset);
      }
      const auto slot = static_cast<std::size_t>(found - names_.begin());
      // Slots below the positional count are already filled, so a keyword naming one of them is a
      // repeat.
      if (slot < positional) {
        context.fail(fmt::format("`{}` got argument `{}` twice", filter, keywords[keyword]), offset);
      }
      values_[slot] = args[positional + keyword];
    }
    // Undefined arguments are refused here once, so the filters can use whatever they get without
    // checking again.
    for (const auto& value : values_) {
      if (value) require_defined(context, *value, offset);
    }
  }

  // given is true for an explicit none, while has treats none like an argument left out. The
  // default filter needs the first, so that default(none) yields none; most optional settings use
  // the second.
  bool given(std::size_t index) const { return values_[index].has_value(); }
  bool has(std::size_t index) const { return values_[index].has_value() && values_[index]->kind != Kind::kNone; }
  // The slot must be filled, so call given or has first.
  const Value& get(std::size_t index) const { return *values_[index]; }
  // A value that was passed is judged by its truth, even none; the fallback is for an empty slot.
  bool flag(std::size_t index, bool fallback) const {
    return values_[index] ? is_truthy(context_, *values_[index], offset_) : fallback;
  }
  // Booleans count as 0 or 1; a float is refused, not truncated.
  std::int64_t integer(std::size_t index, std::int64_t fallback) const {
    if (!has(index)) return fallback;
    const Value& value = get(index);
    if (value.kind == Kind::kInt) return value.integer;
    if (value.kind == Kind::kBool) return value.boolean;
    context_.fail(fmt::format("argument `{}` must be an integer, not {}", names_[index], type_name(value)), offset_);
  }
  std::string text(std::size_t index, std::string_view fallback) const {
    if (!has(index)) return std::string(fallback);
    return to_str(context_, get(index), offset_);
  }

 private:
  RenderContext& context_;
  std::size_t offset_;
  // Parallel to values_. The views are copied because the initializer list's own array does not
  // outlive the constructor call; the literals they point at do.
  std::vector<std::string_view> names_;
  std::vector<std::optional<Value>> values_;
};

// how is 0 for lower and 1 for upper case. The mappings work on whole strings and may change the
// length, as when `ß` becomes `SS`, and the root locale keeps the result independent of the
// machine's language settings.
std::string case_mapped(std::string_view text, int how) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (how == 0) unicode.toLower(icu::Locale::getRoot());
  if (how == 1) unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Python's title(): a cased letter after an uncased character starts a word.
std::string title_case(std::string_view text, bool only_first) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out;
  bool previous_cased = false;
  bool is_first = true;
  for (int32_t index = 0; index < unicode.length();) {
    const UChar32 code = unicode.char32At(index);
    // Code points above U+FFFF take two UTF-16 units, so the step depends on the code.
    index += U16_LENGTH(code);
    // With only_first just the first character is raised and the rest lowered. Otherwise any
    // character after an uncased one is: `it's` becomes `It'S`, because the apostrophe is not
    // cased.
    const bool starts_word = only_first ? is_first : !previous_cased;
    const UChar32 mapped = starts_word ? u_totitle(code) : u_tolower(code);
    out.append(mapped);
    // The source character decides, not its mapped form.
    previous_cased = u_hasBinaryProperty(code, UCHAR_CASED) != 0;
    is_first = false;
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::string string_of(RenderContext& context, const Value& value, std::size_t offset) {
  return to_str(context, value, offset);
}

// Python's json.dumps with sorted keys, made safe for HTML like Jinja's tojson.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t index = 0;
  while (index < text.size()) {
    const auto byte = static_cast<unsigned char>(text[index]);
    // A byte that fits none of the multi-byte forms below, or whose sequence is cut off by the end
    // of the text, is taken alone as its own code, so the loop moves on by at least one byte.
    std::uint32_t code = byte;
    std::size_t length = 1;
    if (byte >= 0xC0 && byte < 0xE0 && index + 1 < text.size()) {
      // Five bits of the lead byte and six of the next: C3 A9 gives 3 << 6 | 0x29, that is 0xE9.
      code = ((byte & 0x1F) << 6) | (text[index + 1] & 0x3F);
      length = 2;
    } else if (byte >= 0xE0 && byte < 0xF0 && index + 2 < text.size()) {
      code = ((byte & 0x0F) << 12) | ((text[index + 1] & 0x3F) << 6) | (text[index + 2] & 0x3F);
      length = 3;
    } else if (byte >= 0xF0 && index + 3 < text.size()) {
      code = ((byte & 0x07) << 18) | ((text[index + 1] & 0x3F) << 12) | ((text[index + 2] & 0x3F) << 6) |
             (text[index + 3] & 0x3F);
      length = 4;
    }
    // Advanced before the switch, since its cases jump straight back to the loop with continue.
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
    // Whatever is not printable ASCII is written as an escape, so the output is pure ASCII.
    if (code < 0x20 || code >= 0x7F) {
      if (code >= 0x10000) {
        // Codes above U+FFFF need a surrogate pair: U+1F600 reduces to 0xF600, whose upper ten
        // bits give D83D and lower ten DE00.
        const std::uint32_t reduced = code - 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (reduced >> 10), 0xDC00 + (reduced & 0x3FF));
      } else {
        out += fmt::format("\\u{:04x}", code);
      }
    } else {
      out += static_cast<char>(code);
    }
  }
  out += '"';
}

// Writes value to out and recurses into lists and maps with level + 1. A negative indent means one
// line; zero or more puts each item on its own line, indented by indent times its depth, so items
// at depth 2 with indent 2 start after four spaces.
void append_json(RenderContext& context, std::string& out, const Value& value, std::int64_t indent, std::size_t level,
                 std::size_t offset) {
  if (level > kMaxValueDepth) context.fail(fmt::format("value nested deeper than {} levels", kMaxValueDepth), offset);
  // Checked on entry to each nested value, so a huge structure is caught while it is being written
  // and not just at the end.
  if (out.size() > kMaxOutputBytes) check_string_size(context, out.size(), offset);
  auto newline = [&](std::size_t depth) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * depth, ' ');
  };
  // Python's separators: a space after the comma on one line, none when a line break follows it.
  const char* separator = indent < 0 ? ", " : ",";
  switch (value.kind) {
    // The case has no return and relies on fail_undefined not coming back; the same goes for the
    // loop case below.
    case Kind::kUndefined: fail_undefined(context, value, offset);
    case Kind::kNone: out += "null"; return;
    case Kind::kBool: out += value.boolean ? "true" : "false"; return;
    case Kind::kInt: out += std::to_string(value.integer); return;
    case Kind::kFloat:
      // These three spellings are what Python writes; strict JSON has no form for such numbers.
      if (std::isnan(value.number)) {
        out += "NaN";
      } else if (std::isinf(value.number)) {
        out += value.number < 0 ? "-Infinity" : "Infinity";
      } else {
        append_float(out, value.number);
      }
      return;
    case Kind::kString: append_json_string(out, value.text); return;
    case Kind::kLoop: context.fail("loop is not JSON serialisable", offset);
    case Kind::kList:
    case Kind::kRange: {
      const ValueList items = sequence_items(context, value, offset);
      // Empty lists and maps stay on one line even with an indent.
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
    case Kind::kMap: {
      std::vector<std::pair<std::string_view, Value>> entries;
      // A JSON-backed map is written in the order its own iteration gives; the sort applies to
      // maps built in the template.
      if (value.json != nullptr) {
        for (auto it = value.json->begin(); it != value.json->end(); ++it) entries.emplace_back(it.key(), Value::of_json(*it));
      } else {
        for (const auto& [key, item] : value.map()) entries.emplace_back(key, item);
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& left, const auto& right) { return left.first < right.first; });
      }
      // The entries are charged before any is written, so the cost counts even if a nested value
      // fails later.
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
  }
}

// Python's round() of a double to `digits` decimals (half to even on the
// exact binary value, as printf rounds).
double round_common(double value, std::int64_t digits) {
  if (!std::isfinite(value)) return value;
  if (digits >= 0) {
    // A double has no digits left to round that far out, and the limit keeps the text short. If
    // the buffer still cuts the text, it loses decimals only, as the integer part of a double has
    // at most 309 digits.
    if (digits > 300) return value;
    char buffer[512];
    // Printing and reading back rounds the exact binary value: 2.675 to two decimals gives 2.67,
    // because the stored number lies just below 2.675.
    std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(digits), value);
    return std::strtod(buffer, nullptr);
  }
  // Ten to the 309th is infinite, and zero times infinity would give NaN; this yields a zero with
  // the sign of value.
  if (digits < -308) return 0.0 * value;
  // Negative digits round left of the point: 1250 with -2 is 12.5 hundreds, which goes to the even
  // 12, so the result is 1200.
  const double scale = std::pow(10.0, static_cast<double>(-digits));
  return std::nearbyint(value / scale) * scale;
}

// The sort key of the sort, min and max filters: strings compare without
// ASCII case unless asked.
Value sort_key(const Value& value, bool case_sensitive) {
  if (case_sensitive || value.kind != Kind::kString) return value;
  return Value::of_string(text_rules::fold_ascii(value.text));
}

// index is the slot of the filter's attribute argument. Without one the item itself comes back, so
// callers treat both cases alike.
Value attribute_of(RenderContext& context, const Value& item, const Arguments& arguments, std::size_t index,
                   std::size_t offset) {
  if (!arguments.has(index)) return item;
  const Value& name = arguments.get(index);
  return get_item(context, item, name, offset);
}

// Compares keys but returns the original item, so `["b", "A"] | min` gives `A` and not its folded
// form. The flags sit in slot 0 and the attribute in slot 1 of the names given below.
Value min_or_max(RenderContext& context, const Value& value, const ValueList& args,
                 const std::vector<std::string>& keywords, std::size_t offset, bool is_max) {
  const Arguments arguments(context, is_max ? "max" : "min", args, keywords, {"case_sensitive", "attribute"}, offset);
  const ValueList items = sequence_items(context, value, offset);
  // An empty sequence gives an undefined value and no error, so `[] | max | default(0)` yields 0.
  if (items.empty()) return Value::undefined(Missing::kValue, {}, offset);
  const bool case_sensitive = arguments.flag(0, false);
  std::size_t best = 0;
  Value best_key = sort_key(attribute_of(context, items[0], arguments, 1, offset), case_sensitive);
  for (std::size_t index = 1; index < items.size(); ++index) {
    Value key = sort_key(attribute_of(context, items[index], arguments, 1, offset), case_sensitive);
    const int order = compare_values(context, key, best_key, offset);
    // The comparison is strict, so the first of several equal items wins.
    if (is_max ? order > 0 : order < 0) {
      best = index;
      best_key = std::move(key);
    }
  }
  return items[best];
}

// Python's int() of a string: optional sign, digits with single underscores
// between them, white space around.
std::optional<std::int64_t> parse_int(std::string_view text, int base) {
  text = text_rules::trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A prefix is dropped only when it matches the base asked for: `0xff` in base 16 is 255, while
  // in base 10 the `x` is refused as a digit.
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  if (base == 8 && (text.starts_with("0o") || text.starts_with("0O"))) text.remove_prefix(2);
  if (base == 2 && (text.starts_with("0b") || text.starts_with("0B"))) text.remove_prefix(2);
  // This also catches a bare sign or prefix, and it makes the look back at text[index - 1] below
  // valid, since the first byte is no underscore.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  // 128 bits hold the largest step: total never exceeds 2^63 before it is multiplied by a base of
  // at most 36.
  unsigned __int128 total = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char byte = text[index];
    if (byte == '_') {
      if (text[index - 1] == '_') return std::nullopt;
      continue;
    }
    int digit = -1;
    if (byte >= '0' && byte <= '9') digit = byte - '0';
    if (byte >= 'a' && byte <= 'z') digit = byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'Z') digit = byte - 'A' + 10;
    if (digit < 0 || digit >= base) return std::nullopt;
    total = total * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    // One more than INT64_MAX is let through here, because with a minus sign it is INT64_MIN; the
    // check after the loop refuses it for positive numbers.
    if (total > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!negative && total > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  // Negated in 128 bits, as 2^63 does not fit in the 64-bit type before the sign is applied.
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(total)) : static_cast<std::int64_t>(total);
}

std::optional<double> parse_float(std::string_view text) {
  const std::string trimmed(text_rules::trim(text));
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  // The whole text must be used up, so `12abc` is refused. strtod also accepts `inf` and `nan`, so
  // callers that need a finite number check for that themselves.
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  return value;
}

}  // namespace

// Runs the branch that belongs to name on value, the left side of the pipe. The branches build an
// Arguments even when they take none, since its constructor is what rejects surplus or unknown
// arguments. Work and output size are reported through charge and check_string_size, so a new
// branch that can grow its output should do the same.
Value apply_filter(RenderContext& context, std::string_view name, const Value& value, const ValueList& args,
                   const std::vector<std::string>& keywords, std::size_t offset) {
  // Comes before require_defined, because this is the one filter that accepts an undefined value.
  if (name == "default" || name == "d") {
    const Arguments arguments(context, name, args, keywords, {"default_value", "boolean"}, offset);
    // An empty string counts as present unless the second argument is true: `"" | default("x")` is
    // empty, `"" | default("x", true)` is `x`. The order of the test keeps is_truthy away from
    // undefined values.
    const bool use_default = value.kind == Kind::kUndefined ||
                             (arguments.flag(1, false) && !is_truthy(context, value, offset));
    if (!use_default) return value;
    return arguments.given(0) ? arguments.get(0) : Value::of_view("");
  }
  require_defined(context, value, offset);
  if (name == "safe") {
    // The object is not used further; building it refuses any argument.
    const Arguments arguments(context, name, args, keywords, {}, offset);
    return value;
  }
  if (name == "length" || name == "count") {
    const Arguments arguments(context, name, args, keywords, {}, offset);
    return Value::of_int(static_cast<std::int64_t>(length_of(context, value, offset)));
  }
  if (name == "string") {
    const Arguments arguments(context, name, args, keywords, {}, offset);
    return Value::of_string(string_of(context, value, offset));
  }
  if (name == "upper" || name == "lower" || name == "capitalize" || name == "title") {
    const Arguments arguments(context, name, args, keywords, {}, offset);
    const std::string text = string_of(context, value, offset);
    context.charge(text.size() / 16, offset);
    if (name == "upper") return Value::of_string(case_mapped(text, 1));
    if (name == "lower") return Value::of_string(case_mapped(text, 0));
    if (name == "title") return Value::of_string(title_case(text, false));
    // Lowered first, then the first character is raised: `hELLO` becomes `Hello`.
    return Value::of_string(title_case(case_mapped(text, 0), true));
  }
  if (name == "trim") {
    const Arguments arguments(context, name, args, keywords, {"chars"}, offset);
    const std::string text = string_of(context, value, offset);
    if (!arguments.has(0)) return Value::of_string(std::string(text_rules::trim(text)));
    // chars is a set and not a prefix or suffix: `"abcba" | trim("ab")` leaves `c`.
    const std::string chars = arguments.text(0, "");
    const std::size_t begin = text.find_first_not_of(chars);
    // The text consists of nothing but characters to trim, or is empty.
    if (begin == std::string::npos) return Value::of_view("");
    const std::size_t end = text.find_last_not_of(chars);
    return Value::of_string(text.substr(begin, end - begin + 1));
  }
  if (name == "replace") {
    const Arguments arguments(context, name, args, keywords, {"old", "new", "count"}, offset);
    // An explicit none counts as missing here.
    if (!arguments.has(0) || !arguments.has(1)) context.fail("`replace` needs `old` and `new`", offset);
    const std::string text = string_of(context, value, offset);
    const std::string old_text = arguments.text(0, "");
    const std::string new_text = arguments.text(1, "");
    // A negative count means no limit: counting down from -1 never meets the zero that stops the
    // loops.
    std::int64_t remaining = arguments.integer(2, -1);
    std::string out;
    std::size_t position = 0;
    // An empty needle is found at every position without moving on, so it cannot go through the
    // search loop below. Replacing it by `-` turns `ab` into `-a-b-`, and with a count of 2 into
    // `-a-b`.
    if (old_text.empty()) {
      // Python inserts the replacement around every character.
      const ValueList characters = sequence_items(context, Value::of_view(text), offset);
      for (const Value& character : characters) {
        if (remaining != 0) {
          out += new_text;
          --remaining;
        }
        out += character.text;
        check_string_size(context, out.size(), offset);
      }
      if (remaining != 0) out += new_text;
      return Value::of_string(std::move(out));
    }
    while (remaining != 0) {
      const std::size_t found = text.find(old_text, position);
      if (found == std::string::npos) break;
      out.append(text, position, found - position);
      out += new_text;
      // Checked after each replacement, so a long replacement for a short needle is stopped while
      // the output grows.
      check_string_size(context, out.size(), offset);
      // The search goes on behind the match, so replaced text is not searched again and matches do
      // not overlap: `aaa` with `aa` to `b` gives `ba`.
      position = found + old_text.size();
      --remaining;
    }
    out.append(text, position);
    check_string_size(context, out.size(), offset);
    context.charge(out.size() / 16, offset);
    return Value::of_string(std::move(out));
  }
  if (name == "join") {
    const Arguments arguments(context, name, args, keywords, {"d", "attribute"}, offset);
    const std::string separator = arguments.text(0, "");
    std::string out;
    const ValueList items = sequence_items(context, value, offset);
    for (std::size_t index = 0; index < items.size(); ++index) {
      if (index > 0) out += separator;
      append_str(context, out, attribute_of(context, items[index], arguments, 1, offset), offset);
      // Checked per item, since one long item repeated many times can grow the result quickly.
      check_string_size(context, out.size(), offset);
    }
    context.charge(out.size() / 64, offset);
    return Value::of_string(std::move(out));
  }
  if (name == "first" || name == "last") {
    const Arguments arguments(context, name, args, keywords, {}, offset);
    // A list built in the template can be read at its ends directly, without asking sequence_items
    // for all the items.
    if (value.kind == Kind::kList && value.json == nullptr) {
      if (value.list().empty()) return Value::undefined(Missing::kValue, {}, offset);
      return name == "first" ? value.list().front() : value.list().back();
    }
    const ValueList items = sequence_items(context, value, offset);
    if (items.empty()) return Value::undefined(Missing::kValue, {}, offset);
    return name == "first" ? items.front() : items.back();
  }
  if (name == "list") {
    const Arguments arguments(context, name, args, keywords, {}, offset);
    return Value::of_list(sequence_items(context, value, offset));
  }
  if (name == "reverse") {
    const Arguments arguments(context, name, args, keywords, {}, offset);
    ValueList items = sequence_items(context, value, offset);
    std::reverse(items.begin(), items.end());
    // A string was split into characters, so they are joined again to give a string and not a
    // list.
    if (value.kind == Kind::kString) {
      std::string text;
      for (const Value& piece : items) text += piece.text;
      return Value::of_string(std::move(text));
    }
    return Value::of_list(std::move(items));
  }
  if (name == "sort") {
    const Arguments arguments(context, name, args, keywords, {"reverse", "case_sensitive", "attribute"}, offset);
    const ValueList items = sequence_items(context, value, offset);
    const bool reverse = arguments.flag(0, false);
    const bool case_sensitive = arguments.flag(1, false);
    // Each key is computed once and paired with the index of its item; the items themselves stay
    // in place until the order is known.
    std::vector<std::pair<Value, std::size_t>> keyed;
    keyed.reserve(items.size());
    for (std::size_t index = 0; index < items.size(); ++index) {
      keyed.emplace_back(sort_key(attribute_of(context, items[index], arguments, 2, offset), case_sensitive), index);
    }
    context.charge(items.size() * 8, offset);
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& left, const auto& right) {
      // Charged per comparison, so the cost follows the work the sort really does.
      context.charge(1, offset);
      const int order = compare_values(context, left.first, right.first, offset);
      // Reversing turns the comparison and not the finished list, so equal items keep their
      // original order in both directions.
      return reverse ? order > 0 : order < 0;
    });
    ValueList sorted;
    sorted.reserve(items.size());
    for (const auto& [key, index] : keyed) sorted.push_back(items[index]);
    return Value::of_list(std::move(sorted));
  }
  if (name == "max" || name == "min") return min_or_max(context, value, args, keywords, offset, name == "max");
  if (name == "sum") {
    const Arguments arguments(context, name, args, keywords, {"attribute", "start"}, offset);
    // An empty sequence returns this start value unchanged.
    Value total = arguments.has(1) ? arguments.get(1) : Value::of_int(0);
    for (const Value& item : sequence_items(context, value, offset)) {
      const Value term = attribute_of(context, item, arguments, 0, offset);
      require_defined(context, term, offset);
      if (!total.is_number() || !term.is_number()) {
        context.fail(fmt::format("cannot add {} to {}", type_name(term), type_name(total)), offset);
      }
      // One float makes the total a float from there on, while booleans count as 0 or 1: 1, 2.5
      // and true add up to 4.5.
      if (total.kind == Kind::kFloat || term.kind == Kind::kFloat) {
        auto as_double = [](const Value& v) {
          return v.kind == Kind::kFloat ? v.number : v.kind == Kind::kInt ? static_cast<double>(v.integer) : v.boolean;
        };
        total = Value::of_float(as_double(total) + as_double(term));
      } else {
        std::int64_t sum = 0;
        const std::int64_t a = total.kind == Kind::kInt ? total.integer : total.boolean;
        const std::int64_t b = term.kind == Kind::kInt ? term.integer : term.boolean;
        // Overflow is an error and does not wrap or turn into a float.
        if (__builtin_add_overflow(a, b, &sum)) context.fail("integer overflow", offset);
        total = Value::of_int(sum);
      }
    }
    return total;
  }
  if (name == "abs") {
    const Arguments arguments(context, name, args, keywords, {}, offset);
    if (value.kind == Kind::kInt) {
      // INT64_MIN has no positive counterpart in 64 bits, so it must be caught before the
      // negation.
      if (value.integer == INT64_MIN) context.fail("integer overflow", offset);
      return Value::of_int(value.integer < 0 ? -value.integer : value.integer);
    }
    if (value.kind == Kind::kBool) return Value::of_int(value.boolean);
    if (value.kind == Kind::kFloat) return Value::of_float(std::fabs(value.number));
    context.fail(fmt::format("`abs` needs a number, not {}", type_name(value)), offset);
  }
  if (name == "int") {
    const Arguments arguments(context, name, args, keywords, {"default", "base"}, offset);
    const std::int64_t fallback = arguments.integer(0, 0);
    const std::int64_t base = arguments.integer(1, 10);
    if (value.kind == Kind::kInt) return value;
    if (value.kind == Kind::kBool) return Value::of_int(value.boolean);
    if (value.kind == Kind::kFloat) {
      // The bound lies just under 2^63, so the cast that follows is in range. The cast drops the
      // fraction: -3.7 becomes -3.
      if (!std::isfinite(value.number) || std::fabs(value.number) >= 9.2e18) return Value::of_int(fallback);
      return Value::of_int(static_cast<std::int64_t>(value.number));
    }
    if (value.kind == Kind::kString) {
      // A base outside 2 to 36 skips this step, and the text is then tried as a float.
      if (base >= 2 && base <= 36) {
        if (auto parsed = parse_int(value.text, static_cast<int>(base))) return Value::of_int(*parsed);
      }
      // Text that is no plain integer may still be a number: `3.9` gives 3 and `1e3` gives 1000.
      if (auto parsed = parse_float(value.text); parsed && std::isfinite(*parsed) && std::fabs(*parsed) < 9.2e18) {
        return Value::of_int(static_cast<std::int64_t>(*parsed));
      }
    }
    return Value::of_int(fallback);
  }
  if (name == "float") {
    const Arguments arguments(context, name, args, keywords, {"default"}, offset);
    // The fallback is returned as it was passed and need not be a float.
    const Value fallback = arguments.has(0) ? arguments.get(0) : Value::of_float(0.0);
    if (value.kind == Kind::kFloat) return value;
    if (value.kind == Kind::kInt) return Value::of_float(static_cast<double>(value.integer));
    if (value.kind == Kind::kBool) return Value::of_float(value.boolean);
    if (value.kind == Kind::kString) {
      if (auto parsed = parse_float(value.text)) return Value::of_float(*parsed);
    }
    return fallback;
  }
  if (name == "round") {
    const Arguments arguments(context, name, args, keywords, {"precision", "method"}, offset);
    const std::int64_t precision = arguments.integer(0, 0);
    const std::string method = arguments.text(1, "common");
    if (!value.is_number()) context.fail(fmt::format("`round` needs a number, not {}", type_name(value)), offset);
    const double number = value.kind == Kind::kFloat ? value.number
                          : value.kind == Kind::kInt ? static_cast<double>(value.integer)
                                                     : value.boolean;
    // The result is a float for integers too.
    if (method == "common") return Value::of_float(round_common(number, precision));
    if (method != "ceil" && method != "floor") {
      context.fail("method must be `common`, `ceil` or `floor`", offset);
    }
    // Rounding up or down shifts the point, rounds and shifts back: 2.341 with ceil and precision
    // 2 goes through 234.1 and 235 to 2.35.
    const double scale = std::pow(10.0, static_cast<double>(precision));
    const double scaled = number * scale;
    return Value::of_float((method == "ceil" ? std::ceil(scaled) : std::floor(scaled)) / scale);
  }
  if (name == "indent") {
    const Arguments arguments(context, name, args, keywords, {"width", "first", "blank"}, offset);
    std::string indentation;
    // A string width is used as the indentation itself, so `indent("> ")` can quote a text.
    if (arguments.has(0) && arguments.get(0).kind == Kind::kString) {
      indentation = std::string(arguments.get(0).text);
    } else {
      const std::int64_t width = arguments.integer(0, 4);
      if (width > 0) {
        // Checked before the spaces are allocated, since width comes from the template.
        check_string_size(context, static_cast<std::size_t>(width), offset);
        indentation.assign(static_cast<std::size_t>(width), ' ');
      }
    }
    const bool first = arguments.flag(1, false);
    const bool blank = arguments.flag(2, false);
    // The added newline ends every line, so the find below always succeeds. A text that already
    // ends in a newline gains an empty last line, which brings that newline back in the output.
    const std::string text = string_of(context, value, offset) + "\n";
    // Views into text, which must stay unchanged while they are in use.
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      lines.push_back(std::string_view(text).substr(begin, end - begin));
      begin = end + 1;
    }
    std::string out;
    for (std::size_t index = 0; index < lines.size(); ++index) {
      if (index > 0) out += '\n';
      // The first line depends on `first` alone; later lines are indented unless they are empty
      // and `blank` is off. `a`, an empty line and `b` thus change only at `b`.
      const bool indents = index == 0 ? first : (blank || !lines[index].empty());
      if (indents) out += indentation;
      out += lines[index];
      check_string_size(context, out.size(), offset);
    }
    context.charge(out.size() / 64, offset);
    return Value::of_string(std::move(out));
  }
  if (name == "items") {
    const Arguments arguments(context, name, args, keywords, {}, offset);
    // Other filters treat a map as a sequence, but pairs exist for maps alone.
    if (value.kind != Kind::kMap) context.fail(fmt::format("`items` needs a map, not {}", type_name(value)), offset);
    ValueList pairs;
    if (value.json != nullptr) {
      context.charge(value.json->size(), offset);
      for (auto it = value.json->begin(); it != value.json->end(); ++it) {
        pairs.push_back(Value::of_list({Value::of_view(it.key()), Value::of_json(*it)}));
      }
    } else {
      context.charge(value.map().size(), offset);
      for (const auto& [key, item] : value.map()) pairs.push_back(Value::of_list({Value::of_string(key), item}));
    }
    return Value::of_list(std::move(pairs));
  }
  if (name == "tojson") {
    const Arguments arguments(context, name, args, keywords, {"indent"}, offset);
    // Left out or none means one line, passed on as -1. A negative number is raised to 0, which
    // still breaks lines but adds no spaces.
    const std::int64_t indent = arguments.has(0) ? std::max<std::int64_t>(0, arguments.integer(0, 0)) : -1;
    if (indent > 64) context.fail("`tojson` indent must be at most 64", offset);
    std::string out;
    append_json(context, out, value, indent, 0, offset);
    check_string_size(context, out.size(), offset);
    return Value::of_string(std::move(out));
  }
  if (name == "wordcount") {
    const Arguments arguments(context, name, args, keywords, {}, offset);
    const std::string text = string_of(context, value, offset);
    std::int64_t words = 0;
    bool in_word = false;
    for (const char byte : text) {
      const auto code = static_cast<unsigned char>(byte);
      // Bytes from 0x80 up belong to a word, so letters outside ASCII do not split it. An
      // apostrophe does: `it's 2 cafés` counts 4.
      const bool is_word = code >= 0x80 || (code >= '0' && code <= '9') || (code >= 'a' && code <= 'z') ||
                           (code >= 'A' && code <= 'Z') || code == '_';
      // A word is counted at its first byte, so no step is needed at the end of the text.
      if (is_word && !in_word) ++words;
      in_word = is_word;
    }
    return Value::of_int(words);
  }
  context.fail(fmt::format("unknown filter `{}`", name), offset);
}

// Answers the plain test; it takes no flag for `is not`, so negating is left to the caller. The
// names compared here have to stay in step with what find_test accepts.
bool apply_test(RenderContext& context, std::string_view name, const Value& value, const ValueList& args,
                std::size_t offset) {
  // These two are answered before require_defined, which would reject the very values they ask
  // about.
  if (name == "defined") return value.kind != Kind::kUndefined;
  if (name == "undefined") return value.kind == Kind::kUndefined;
  require_defined(context, value, offset);
  for (const Value& argument : args) require_defined(context, argument, offset);
  // Used with the comma operator in the lines below: the argument count is checked first, then the
  // comparison gives the result. This must come before any use of args[0].
  auto needs = [&](std::size_t count) {
    if (args.size() != count) context.fail(fmt::format("test `{}` takes {} argument(s)", name, count), offset);
  };
  if (name == "none") return needs(0), value.kind == Kind::kNone;
  if (name == "boolean") return needs(0), value.kind == Kind::kBool;
  // Just the boolean itself passes; the number 1 is not `true`.
  if (name == "true") return needs(0), value.kind == Kind::kBool && value.boolean;
  if (name == "false") return needs(0), value.kind == Kind::kBool && !value.boolean;
  if (name == "string") return needs(0), value.kind == Kind::kString;
  if (name == "number") return needs(0), value.is_number();
  // Booleans do not count as integers here, although `even`, `odd` and `divisibleby` accept them
  // as values.
  if (name == "integer") return needs(0), value.kind == Kind::kInt;
  if (name == "float") return needs(0), value.kind == Kind::kFloat;
  if (name == "mapping") return needs(0), value.kind == Kind::kMap;
  if (name == "sequence" || name == "iterable") {
    needs(0);
    return value.kind == Kind::kString || value.kind == Kind::kList || value.kind == Kind::kMap ||
           value.kind == Kind::kRange;
  }
  if (name == "even" || name == "odd") {
    needs(0);
    if (value.kind != Kind::kInt && value.kind != Kind::kBool) {
      context.fail(fmt::format("test `{}` needs an integer, not {}", name, type_name(value)), offset);
    }
    const std::int64_t integer = value.kind == Kind::kInt ? value.integer : value.boolean;
    // The remainder of a negative odd number is -1, so it is compared with 0 and not with 1.
    return (integer % 2 == 0) == (name == "even");
  }
  if (name == "divisibleby") {
    needs(1);
    const Value& divisor = args[0];
    if ((value.kind != Kind::kInt && value.kind != Kind::kBool) || divisor.kind != Kind::kInt) {
      context.fail("test `divisibleby` needs integers", offset);
    }
    if (divisor.integer == 0) context.fail("modulo by zero", offset);
    const std::int64_t integer = value.kind == Kind::kInt ? value.integer : value.boolean;
    // Any integer is divisible by -1, and answering early avoids INT64_MIN % -1, which overflows.
    return divisor.integer == -1 || integer % divisor.integer == 0;
  }
  if (name == "eq" || name == "==" || name == "equalto") return needs(1), values_equal(context, value, args[0], offset);
  if (name == "ne" || name == "!=") return needs(1), !values_equal(context, value, args[0], offset);
  if (name == "lt" || name == "<" || name == "lessthan") return needs(1), compare_values(context, value, args[0], offset) < 0;
  if (name == "le" || name == "<=") return needs(1), compare_values(context, value, args[0], offset) <= 0;
  if (name == "gt" || name == ">" || name == "greaterthan") return needs(1), compare_values(context, value, args[0], offset) > 0;
  if (name == "ge" || name == ">=") return needs(1), compare_values(context, value, args[0], offset) >= 0;
  // The operands swap places: the argument is the container and the value is what is looked for.
  if (name == "in") return needs(1), contains(context, args[0], value, offset);
  if (name == "lower" || name == "upper") {
    needs(0);
    if (value.kind != Kind::kString) return false;
    const std::string text(value.text);
    const std::string mapped = case_mapped(text, name == "lower" ? 0 : 1);
    const std::string other = case_mapped(text, name == "lower" ? 1 : 0);
    // The text must have letters with case: `abc` is lower because its upper form differs, while
    // `123` is the same in both and is neither.
    return mapped == text && other != text;
  }
  context.fail(fmt::format("unknown test `{}`", name), offset);
}

}  // namespace tarnwick::prompts::internal
