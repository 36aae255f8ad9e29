// Method calls on values, as templates written for Jinja make them
// (`message.content.strip()`, `tool.get('name')`): a fixed list of dict,
// string and list methods of Python, computed on our own values. Nothing
// else can be called, so no template reaches a host object.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "filters.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/prompts/template.hpp"

namespace tarnwick::prompts::internal {

namespace text_rules = ::tarnwick::text;

namespace {

// A piece of `text` that keeps the text alive.
Value piece_of(const Value& text, std::string_view piece) {
  Value value = Value::of_view(piece);
  value.hold = text.hold;
  return value;
}

// The length in bytes of the White_Space character at `index`, or 0.
std::size_t space_at(std::string_view text, std::size_t index) {
  const auto byte = static_cast<unsigned char>(text[index]);
  // ASCII is decided here, with the separators 0x1C to 0x1F counted as spaces, as Python's str
  // methods do.
  if (byte < 0x80) return (byte == ' ' || (byte >= 0x09 && byte <= 0x0D) || (byte >= 0x1C && byte <= 0x1F)) ? 1 : 0;
  // Three bytes are enough, since no White_Space character is longer than that in UTF-8.
  const std::string_view rest = text.substr(index, 3);
  const std::string_view trimmed = text_rules::trim_start(rest);
  return rest.size() - trimmed.size();
}

// The returned view points into `storage`, which the caller must keep alive and unchanged for as
// long as it uses the view. A value that is not a string is converted to its text.
std::optional<std::string_view> optional_text(const Arguments& arguments, std::size_t index, std::string& storage,
                                              const FilterCall& call) {
  if (!arguments.has(index)) return std::nullopt;
  storage = to_str(call.context, arguments.get(index), call.offset);
  return std::string_view(storage);
}

// startswith / endswith: a prefix or a tuple of them.
bool affix_matches(const FilterCall& call, const Value& text, const Value& affix, bool at_start) {
  // Each item is tested by the same rules, so nested lists work too. The first match ends the
  // search, so a wrong type after it is not reported, and an empty list matches nothing.
  if (affix.kind == Kind::kList) {
    for (const Value& each : sequence_items(call.context, affix, call.offset)) {
      if (affix_matches(call, text, each, at_start)) return true;
    }
    return false;
  }
  if (affix.kind != Kind::kString) {
    call.context.fail(fmt::format("`{}` needs a string or a tuple of strings", call.name), call.offset);
  }
  return at_start ? text.text.starts_with(affix.text) : text.text.ends_with(affix.text);
}

// Works byte by byte and answers false for empty text, as Python's `''.isdigit()` does.
template <class Predicate>
bool every_character(const Value& text, Predicate predicate) {
  if (text.text.empty()) return false;
  for (const char byte : text.text) {
    if (!predicate(static_cast<unsigned char>(byte))) return false;
  }
  return true;
}

// Compares the name with each known method in turn; nullopt means that strings have no method of
// this name and is not an error raised here. `storage` lives for the whole call because the views
// from optional_text point into it.
std::optional<Value> string_method(const FilterCall& call, const Value& text) {
  const std::string_view name = call.name;
  RenderContext& context = call.context;
  std::string storage;
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    const Arguments arguments(call, {"chars"});
    const auto chars = optional_text(arguments, 0, storage, call);
    // `strip` sets both flags, `lstrip` only the first and `rstrip` only the second.
    return piece_of(text, strip_text(text.text, chars, name != "rstrip", name != "lstrip"));
  }
  if (name == "split" || name == "rsplit") {
    const Arguments arguments(call, {"sep", "maxsplit"});
    const auto separator = optional_text(arguments, 0, storage, call);
    // A maxsplit left out becomes -1, which split_text takes as no limit.
    return Value::of_list(split_text(context, text, separator, arguments.integer(1, -1), name == "rsplit", call.offset));
  }
  if (name == "splitlines") {
    const Arguments arguments(call, {});
    ValueList lines;
    for (const std::string_view line : text_rules::split_lines(text.text)) lines.push_back(piece_of(text, line));
    check_list_size(context, lines.size(), call.offset);
    return Value::of_list(std::move(lines));
  }
  if (name == "upper" || name == "lower" || name == "title" || name == "capitalize") {
    const Arguments arguments(call, {});
    // Work is charged by size, one unit for 16 bytes: 4096 bytes cost 256 units, and fewer than 16
    // cost nothing.
    context.charge(text.text.size() / 16, call.offset);
    if (name == "upper") return Value::of_string(upper_case(text.text));
    if (name == "lower") return Value::of_string(lower_case(text.text));
    if (name == "title") return Value::of_string(title_case(text.text, false));
    return Value::of_string(capitalized(text.text));
  }
  if (name == "startswith" || name == "endswith") {
    const Arguments arguments(call, {"prefix"});
    if (!arguments.given(0)) context.fail(fmt::format("`{}` needs an argument", name), call.offset);
    return Value::of_bool(affix_matches(call, text, arguments.get(0), name == "startswith"));
  }
  if (name == "replace") {
    const Arguments arguments(call, {"old", "new", "count"});
    if (!arguments.has(0) || !arguments.has(1)) context.fail("`replace` needs `old` and `new`", call.offset);
    return Value::of_string(replace_text(context, text.text, arguments.text(0, ""), arguments.text(1, ""),
                                         arguments.integer(2, -1), call.offset));
  }
  if (name == "find" || name == "rfind" || name == "count") {
    const Arguments arguments(call, {"sub"});
    if (!arguments.given(0) || arguments.get(0).kind != Kind::kString) {
      context.fail(fmt::format("`{}` needs a string", name), call.offset);
    }
    const std::string_view sub = arguments.get(0).text;
    context.charge(text.text.size() / 16, call.offset);
    if (name == "count") {
      // Empty text is found before each character and at the end, so `'abc'.count('')` is 4. It
      // needs its own case: the search below moves on by the length of `sub` and would never end
      // with a length of 0.
      if (sub.empty()) return Value::of_int(static_cast<std::int64_t>(length_of(context, text, call.offset) + 1));
      std::int64_t count = 0;
      // Matches do not overlap, because the search resumes after the whole match:
      // `'aaaa'.count('aa')` finds 0 and 2 and gives 2.
      for (std::size_t at = text.text.find(sub); at != std::string_view::npos; at = text.text.find(sub, at + sub.size())) {
        ++count;
      }
      return Value::of_int(count);
    }
    const std::size_t at = name == "find" ? text.text.find(sub) : text.text.rfind(sub);
    if (at == std::string_view::npos) return Value::of_int(-1);
    // The result is the length of the text before the match as length_of measures it, not the byte
    // offset `at`, so that it agrees with the lengths templates see.
    return Value::of_int(static_cast<std::int64_t>(length_of(context, Value::of_view(text.text.substr(0, at)), call.offset)));
  }
  if (name == "join") {
    const Arguments arguments(call, {"iterable"});
    if (!arguments.given(0)) context.fail("`join` needs an iterable", call.offset);
    std::string out;
    const ValueList items = sequence_items(context, arguments.get(0), call.offset);
    for (std::size_t index = 0; index < items.size(); ++index) {
      // The string the method is called on is the separator, and it goes only between items, so an
      // empty iterable gives an empty string.
      if (index > 0) out += text.text;
      // Items are not converted; a number in the list is an error, as in Python.
      if (items[index].kind != Kind::kString) {
        context.fail(fmt::format("sequence item {}: expected str instance, {} found", index, type_name(items[index])),
                     call.offset);
      }
      out += items[index].text;
      // Checked after each item, so a long list stops soon after the limit is passed and is not
      // first joined whole.
      check_string_size(context, out.size(), call.offset);
    }
    context.charge(out.size() / 16, call.offset);
    return Value::of_string(std::move(out));
  }
  if (name == "isdigit" || name == "isalpha" || name == "isalnum" || name == "isspace") {
    const Arguments arguments(call, {});
    context.charge(text.text.size() / 16, call.offset);
    // Both tests know ASCII only, so a byte of a multi-byte character makes isdigit, isalpha and
    // isalnum false.
    auto digit = [](unsigned char byte) { return byte >= '0' && byte <= '9'; };
    auto alpha = [](unsigned char byte) { return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z'); };
    if (name == "isdigit") return Value::of_bool(every_character(text, digit));
    if (name == "isalpha") return Value::of_bool(every_character(text, alpha));
    if (name == "isalnum") {
      return Value::of_bool(every_character(text, [&](unsigned char byte) { return digit(byte) || alpha(byte); }));
    }
    // Trimming empty text also leaves nothing, so emptiness must be excluded first for
    // `''.isspace()` to be false.
    return Value::of_bool(!text.text.empty() && text_rules::trim(text.text).empty());
  }
  return std::nullopt;
}

// Follows the same contract as string_method: nullopt for a name that maps do not have.
std::optional<Value> map_method(const FilterCall& call, const Value& map) {
  const std::string_view name = call.name;
  if (name == "items") {
    const Arguments arguments(call, {});
    return Value::of_list(map_pairs(call.context, map, call.offset));
  }
  if (name == "keys") {
    const Arguments arguments(call, {});
    return Value::of_list(sequence_items(call.context, map, call.offset));
  }
  if (name == "values") {
    const Arguments arguments(call, {});
    ValueList values;
    // Each pair is a list of two items, the key at 0 and the value at 1.
    for (const Value& pair : map_pairs(call.context, map, call.offset)) values.push_back(pair.list()[1]);
    return Value::of_list(std::move(values));
  }
  if (name == "get") {
    const Arguments arguments(call, {"key", "default"});
    if (!arguments.given(0)) call.context.fail("`get` needs a key", call.offset);
    const Value found = get_item(call.context, map, arguments.get(0), call.offset);
    // Only an undefined result falls back to the default. A key that holds none is found, so
    // `{'a': none}.get('a', 1)` gives none.
    if (found.kind != Kind::kUndefined) return found;
    return arguments.given(1) ? arguments.get(1) : Value::none();
  }
  return std::nullopt;
}

// One loop serves both methods: `index` returns at the first equal item, `count` runs to the end.
// For `[3, 5, 3]`, `index(5)` is 1 and `count(3)` is 2.
std::optional<Value> list_method(const FilterCall& call, const Value& list) {
  const std::string_view name = call.name;
  if (name == "index" || name == "count") {
    const Arguments arguments(call, {"value"});
    if (!arguments.given(0)) call.context.fail(fmt::format("`{}` needs a value", name), call.offset);
    // Takes the items through sequence_items because the object may be a range as well as a list.
    const ValueList items = sequence_items(call.context, list, call.offset);
    std::int64_t count = 0;
    for (std::size_t index = 0; index < items.size(); ++index) {
      if (!values_equal(call.context, items[index], arguments.get(0), call.offset)) continue;
      if (name == "index") return Value::of_int(static_cast<std::int64_t>(index));
      ++count;
    }
    // Reached by `index` only when no item was equal; `count` goes on to return its number, which
    // may be 0.
    if (name == "index") call.context.fail("value is not in list", call.offset);
    return Value::of_int(count);
  }
  return std::nullopt;
}

}  // namespace

// The kind of the object picks the set of methods. The result is nullopt both for a kind without
// methods and for a name its kind does not know, so the caller must handle that case.
std::optional<Value> call_method(const FilterCall& call, const Value& object) {
  switch (object.kind) {
    case Kind::kString: return string_method(call, object);
    case Kind::kMap: return map_method(call, object);
    case Kind::kList:
    case Kind::kRange: return list_method(call, object);
    default: return std::nullopt;
  }
}

// Without a separator the text is cut at runs of whitespace and gives no empty parts; with one,
// each match cuts and empty parts are kept. A negative max_split means no limit, otherwise there
// are at most max_split + 1 parts. The parts are pieces of `text`, not new strings.
ValueList split_text(RenderContext& context, const Value& text, std::optional<std::string_view> separator,
                     std::int64_t max_split, bool from_right, std::size_t offset) {
  const std::string_view whole = text.text;
  context.charge(whole.size() / 16, offset);
  ValueList parts;
  auto add = [&](std::string_view part) {
    parts.push_back(piece_of(text, part));
    check_list_size(context, parts.size(), offset);
  };
  if (separator && separator->empty()) context.fail("empty separator", offset);
  if (!from_right) {
    std::size_t position = 0;
    if (!separator) {
      while (true) {
        while (position < whole.size() && space_at(whole, position) > 0) position += space_at(whole, position);
        // Ends without a part for trailing whitespace, so blank text gives an empty list.
        if (position >= whole.size()) break;
        // Once the limit is reached the rest stays whole, with its inner and trailing whitespace:
        // "a b  c " with a limit of 1 gives "a" and "b  c ".
        if (max_split >= 0 && static_cast<std::int64_t>(parts.size()) == max_split) {
          add(whole.substr(position));
          break;
        }
        std::size_t end = position;
        while (end < whole.size() && space_at(whole, end) == 0) ++end;
        add(whole.substr(position, end - position));
        position = end;
      }
      return parts;
    }
    // Leaves room for the remainder added after the loop: "a,b,c" with a limit of 1 cuts off "a",
    // then adds "b,c".
    while (max_split < 0 || static_cast<std::int64_t>(parts.size()) < max_split) {
      const std::size_t found = whole.find(*separator, position);
      if (found == std::string_view::npos) break;
      add(whole.substr(position, found - position));
      position = found + separator->size();
    }
    // Added even when empty, so "a," gives "a" and "", and empty text gives one empty part.
    add(whole.substr(position));
    return parts;
  }
  // From the right: the same cuts, counted from the end.
  std::size_t end = whole.size();
  if (!separator) {
    while (true) {
      while (end > 0 && space_at(whole, end - 1) > 0) --end;
      if (end == 0) break;
      // The rest now lies on the left: "a b c" with a limit of 1 takes "c", drops the space and
      // keeps "a b".
      if (max_split >= 0 && static_cast<std::int64_t>(parts.size()) == max_split) {
        add(whole.substr(0, end));
        break;
      }
      std::size_t begin = end;
      while (begin > 0 && space_at(whole, begin - 1) == 0) --begin;
      add(whole.substr(begin, end - begin));
      end = begin;
    }
  } else {
    while (max_split < 0 || static_cast<std::int64_t>(parts.size()) < max_split) {
      if (end < separator->size()) break;
      // Searching only before `end` keeps matches from overlapping, and the last match wins. "aaa"
      // cut once at "aa" gives "a" and "" here, but "" and "a" from the left.
      const std::size_t found = whole.substr(0, end).rfind(*separator);
      if (found == std::string_view::npos) break;
      add(whole.substr(found + separator->size(), end - found - separator->size()));
      end = found;
    }
    add(whole.substr(0, end));
  }
  // The parts were gathered from last to first; this restores the order of the text.
  std::reverse(parts.begin(), parts.end());
  return parts;
}

}  // namespace tarnwick::prompts::internal
