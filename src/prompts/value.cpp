// The operations on values that the renderer and the filters share: Python's
// str() and repr() forms, truth, equality and order, lengths, items and
// lookups, each strict about undefined values.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "ast.hpp"
#include "value.hpp"
#include "tarnwick/prompts/template.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/text/boundaries.hpp"

namespace tarnwick::prompts::internal {

// Strings, arrays and objects come back as views or pointers into `json`, so `json` must stay in
// place and unchanged for as long as the value is used. Scalars are copied out.
Value Value::of_json(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null: return none();
    case Json::value_t::boolean: return of_bool(json.get<bool>());
    case Json::value_t::number_integer: return of_int(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto value = json.get<std::uint64_t>();
      // The JSON library stores non-negative integers it parses as unsigned, so plain numbers such
      // as 5 pass through here and become ints. 9223372036854775807 is the last value that stays
      // an int; 9223372036854775808 becomes a float and may lose digits when large.
      if (value <= static_cast<std::uint64_t>(INT64_MAX)) return of_int(static_cast<std::int64_t>(value));
      return of_float(static_cast<double>(value));
    }
    case Json::value_t::number_float: return of_float(json.get<double>());
    // Taken by reference so that the view points at the JSON's own string and not at a temporary
    // copy.
    case Json::value_t::string: return of_view(json.get_ref<const std::string&>());
    case Json::value_t::array: return of_borrowed(Kind::kList, &json);
    case Json::value_t::object: return of_borrowed(Kind::kMap, &json);
    case Json::value_t::binary:
      // An integer beyond 64 bits is a float to templates, as one past the
      // signed range is above.
      if (const std::string_view digits = core::big_integer_digits(json); !digits.empty()) {
        // strtod needs a terminated string, which a view does not promise, hence the copy. Digits
        // too large for a double give infinity.
        return of_float(std::strtod(std::string(digits).c_str(), nullptr));
      }
      // Binary data that carries no integer digits has no template form and reads as none.
      return none();
    default: return none();
  }
}

// The line and column are worked out from the byte offset only when an error is raised, so callers
// pass plain offsets around. The template name is copied because the context holds it only as a
// view, which the exception may outlive.
void RenderContext::fail(std::string message, std::size_t offset) const {
  const auto [line, column] = position_of(source_, offset);
  throw TemplateError(std::move(message), std::string(name_), line, column);
}

// The units are added before the test, and reaching the limit exactly is allowed: with a limit of
// 100, the unit that makes the total 101 fails. Callers charge ahead of the work, so an oversized
// job stops before it starts.
void RenderContext::charge(std::size_t units, std::size_t offset) {
  steps_ += units;
  if (steps_ > max_steps_) fail(fmt::format("rendering took more than {} steps", max_steps_), offset);
}

// These names appear in error messages. A macro and a caller share one name because both are
// callables to a template.
std::string_view type_name(const Value& value) {
  switch (value.kind) {
    case Kind::kUndefined: return "undefined";
    case Kind::kNone: return "none";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kRange: return "range";
    case Kind::kLoop: return "loop";
    case Kind::kMacro:
    case Kind::kCaller: return "macro";
    case Kind::kNamespace: return "namespace";
  }
  // Reached only if `kind` holds a number outside the enum.
  return "value";
}

void require_defined(const RenderContext& context, const Value& value, std::size_t offset) {
  if (value.kind == Kind::kUndefined) fail_undefined(context, value, offset);
}

// An undefined value carries its own origin: `integer` is the offset where the lookup missed and
// `text` is the missing name. The error therefore points at the place the value came from, even
// when it is used much later. Only kValue, which has no recorded origin, is reported at the
// `offset` of the use.
void fail_undefined(const RenderContext& context, const Value& value, std::size_t offset) {
  const auto origin = static_cast<std::size_t>(value.integer);
  // No case needs a break, because RenderContext::fail never returns.
  switch (value.missing) {
    case Missing::kVariable: context.fail(fmt::format("undefined variable `{}`", value.text), origin);
    case Missing::kAttribute: context.fail(fmt::format("undefined attribute `{}`", value.text), origin);
    case Missing::kItem: context.fail(fmt::format("undefined item `{}`", value.text), origin);
    case Missing::kValue: context.fail("undefined value", offset);
  }
  context.fail("undefined value", offset);
}

// Takes the size a string is about to have, so a caller can test before building it. A size equal
// to the limit passes.
void check_string_size(const RenderContext& context, std::size_t size, std::size_t offset) {
  if (size > kMaxOutputBytes) context.fail(fmt::format("string longer than {} bytes", kMaxOutputBytes), offset);
}

void check_list_size(const RenderContext& context, std::size_t size, std::size_t offset) {
  if (size > kMaxListItems) context.fail(fmt::format("list longer than {} items", kMaxListItems), offset);
}

namespace {

// Bounds the recursion of printing, equality and ordering, each of which passes depth + 1 for
// nested values. This turns very deep or self-containing data into a template error instead of an
// exhausted stack.
void check_depth(const RenderContext& context, std::size_t depth, std::size_t offset) {
  if (depth > kMaxValueDepth) context.fail(fmt::format("value nested deeper than {} levels", kMaxValueDepth), offset);
}

// The same limit as check_string_size, measured on text already appended. Containers run it after
// each entry, so growth past the limit ends at the entry that crossed it.
void check_out(const RenderContext& context, const std::string& out, std::size_t offset) {
  if (out.size() > kMaxOutputBytes) context.fail(fmt::format("string longer than {} bytes", kMaxOutputBytes), offset);
}

void append_repr_string(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Single quotes are the default. Double quotes are used only when the text has a single quote
  // and no double one: it's prints as "it's", while text with both kinds keeps single quotes
  // outside and escapes the single ones inside.
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (const char byte : text) {
    // Made unsigned so that bytes from 0x80 up do not turn negative and pass for control
    // characters in the test below. They are copied unchanged, which keeps multi-byte characters
    // whole.
    const auto value = static_cast<unsigned char>(byte);
    if (byte == quote || byte == '\\') {
      out += '\\';
      out += byte;
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (value < 0x20 || value == 0x7F) {
      // Other control bytes become two lowercase hex digits, so byte 27 prints as \x1b.
      out += fmt::format("\\x{:02x}", value);
    } else {
      out += byte;
    }
  }
  out += quote;
}

// Used for entries inside containers, where strings are quoted and other kinds print as they do on
// their own. The caller has already added one to `depth`, so it is passed on as it is.
void append_repr(RenderContext& context, std::string& out, const Value& value, std::size_t offset,
                 std::size_t depth) {
  if (value.kind == Kind::kString) {
    append_repr_string(out, value.text);
  } else {
    append_str(context, out, value, offset, depth);
  }
}

}  // namespace

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits that read back, laid out as Python's repr does:
  // positional for exponents from -4 to 15, scientific otherwise.
  char buffer[64];
  // Scientific form gives one digit before the point and an explicit exponent, so the digits and
  // the scale can be taken apart and laid out again below. 1500 arrives as 1.5e+03.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over first.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  bool negative = false;
  // The sign is taken from the text and not from a comparison with zero, so negative zero keeps it
  // and prints as -0.0.
  if (mantissa.front() == '-') {
    negative = true;
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char byte : mantissa) {
    if (byte != '.') digits += byte;
  }
  if (negative) out += '-';
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // The exponent counts the places to the first digit, so one zero fewer goes after the point.
      // 0.00025 has digits 25 and exponent -4: three zeros are added, giving 0.00025.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      // `point` is the number of digits before the decimal point. For 123.45 the digits are 12345
      // and the exponent is 2, so three digits go before the point.
      const auto point = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= point) {
        out += digits;
        // Whole numbers are padded up to the point and keep a trailing .0 to show that they are
        // floats: 1500 has digits 15 and point 4, so two zeros are added and it prints as 1500.0.
        out.append(point - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, point);
        out += '.';
        out += digits.substr(point);
      }
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // The exponent has a sign and at least two digits, so the results look like 1e-05 and 1e+16.
  out += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
}

// Appends to whatever `out` already holds, so the size limit applies to the whole text and not
// just to this value. Nested entries go through append_repr, which calls back here one level
// deeper.
void append_str(RenderContext& context, std::string& out, const Value& value, std::size_t offset,
                std::size_t depth) {
  check_depth(context, depth, offset);
  switch (value.kind) {
    case Kind::kUndefined: fail_undefined(context, value, offset);
    case Kind::kNone: out += "None"; return;
    case Kind::kBool: out += value.boolean ? "True" : "False"; return;
    case Kind::kInt: {
      const fmt::format_int digits(value.integer);
      out.append(digits.data(), digits.size());
      return;
    }
    case Kind::kFloat: append_float(out, value.number); return;
    case Kind::kString:
      // Tested before the append, so a long string is refused without being copied.
      check_string_size(context, out.size() + value.text.size(), offset);
      out += value.text;
      return;
    case Kind::kRange: {
      const Range& range = value.range();
      if (range.step == 1) {
        out += fmt::format("range({}, {})", range.start, range.stop);
      } else {
        out += fmt::format("range({}, {}, {})", range.start, range.stop, range.step);
      }
      return;
    }
    case Kind::kLoop:
      // The stored index is zero-based and the printed one starts at 1: the first pass over three
      // items prints 1/3.
      out += fmt::format("<LoopContext {}/{}>", value.loop().index + 1, value.loop().items.size());
      return;
    case Kind::kMacro:
      out += fmt::format("<Macro '{}'>", static_cast<const Stmt*>(value.owned)->name);
      return;
    case Kind::kCaller: out += "<Macro 'caller'>"; return;
    case Kind::kNamespace: {
      out += "<Namespace ";
      // A namespace stores its entries as a map does, so it is viewed as one and printed by the
      // map case. The view needs no `hold` because `value` outlives it. The added depth means a
      // namespace that contains itself ends in an error.
      Value entries = Value::of_owned(Kind::kMap, value.owned);
      append_str(context, out, entries, offset, depth + 1);
      out += '>';
      return;
    }
    case Kind::kList: {
      // The `boolean` field marks a tuple only on computed lists. A borrowed JSON array always
      // prints with square brackets.
      const bool is_tuple = value.boolean && value.json == nullptr;
      out += is_tuple ? '(' : '[';
      const std::size_t size = value.json != nullptr ? value.json->size() : value.list().size();
      // The whole length is charged before the loop, and nested containers charge their own when
      // reached.
      context.charge(size, offset);
      for (std::size_t index = 0; index < size; ++index) {
        if (index > 0) out += ", ";
        const Value item = value.json != nullptr ? Value::of_json((*value.json)[index]) : value.list()[index];
        append_repr(context, out, item, offset, depth + 1);
        check_out(context, out, offset);
      }
      // A tuple of one needs the trailing comma, as in (1,), to differ from a parenthesised value.
      // An empty tuple prints as ().
      if (is_tuple) out += size == 1 ? ",)" : ")";
      if (!is_tuple) out += ']';
      return;
    }
    case Kind::kMap: {
      out += '{';
      bool is_first = true;
      // Shared by both kinds of storage so that separators, quoting and the size check stay the
      // same for each.
      auto entry = [&](std::string_view key, const Value& item) {
        if (!is_first) out += ", ";
        is_first = false;
        append_repr_string(out, key);
        out += ": ";
        append_repr(context, out, item, offset, depth + 1);
        check_out(context, out, offset);
      };
      if (value.json != nullptr) {
        context.charge(value.json->size(), offset);
        // The JSON library keeps object keys sorted, so a context object prints in key order,
        // while a computed map prints in the order of its stored entries.
        for (auto it = value.json->begin(); it != value.json->end(); ++it) entry(it.key(), Value::of_json(*it));
      } else {
        context.charge(value.map().size(), offset);
        for (const auto& [key, item] : value.map()) entry(key, item);
      }
      out += '}';
      return;
    }
  }
}

// A string is returned directly, without quotes and without the size check that append_str makes.
std::string to_str(RenderContext& context, const Value& value, std::size_t offset) {
  if (value.kind == Kind::kString) return std::string(value.text);
  std::string out;
  append_str(context, out, value, offset);
  return out;
}

// Strings are measured in code points, not bytes, so the length agrees with item lookup. Numbers,
// none, loops, macros and namespaces have no length and fail.
std::size_t length_of(RenderContext& context, const Value& value, std::size_t offset) {
  switch (value.kind) {
    case Kind::kString: {
      return text::count_code_points(value.text);
    }
    case Kind::kList: return value.json != nullptr ? value.json->size() : value.list().size();
    case Kind::kMap: return value.json != nullptr ? value.json->size() : value.map().size();
    case Kind::kRange: return value.range().size;
    case Kind::kUndefined: fail_undefined(context, value, offset);
    default: context.fail(fmt::format("{} has no length", type_name(value)), offset);
  }
}

bool is_truthy(RenderContext& context, const Value& value, std::size_t offset) {
  switch (value.kind) {
    case Kind::kUndefined: fail_undefined(context, value, offset);
    case Kind::kNone: return false;
    case Kind::kBool: return value.boolean;
    case Kind::kInt: return value.integer != 0;
    // Negative zero is false and NaN is true, as in Python.
    case Kind::kFloat: return value.number != 0;
    case Kind::kString: return !value.text.empty();
    case Kind::kLoop:
    case Kind::kMacro:
    case Kind::kCaller:
    case Kind::kNamespace: return true;
    // Only lists, maps and ranges get here, and they are false when empty.
    default: return length_of(context, value, offset) != 0;
  }
}

// Returns a new vector, so a caller can go through it whatever the storage behind `value` is. Work
// is charged before anything is built.
ValueList sequence_items(RenderContext& context, const Value& value, std::size_t offset) {
  ValueList items;
  switch (value.kind) {
    case Kind::kUndefined: fail_undefined(context, value, offset);
    case Kind::kString: {
      const std::string_view text = value.text;
      context.charge(text.size(), offset);
      // Counted before anything is built: a long string must not become a
      // list longer than the limit on the way to failing.
      check_list_size(context, length_of(context, value, offset), offset);
      items.reserve(length_of(context, value, offset));
      std::size_t begin = 0;
      while (begin < text.size()) {
        const std::size_t end = text::next_boundary(text, begin);
        items.push_back(Value::of_view(text.substr(begin, end - begin)));
        begin = end;
      }
      // The pieces view the string: keep it alive with them.
      if (value.hold) {
        // Without the shared `hold`, the pieces of a computed string would dangle once the last
        // value owning it is gone. Template and context text has no `hold` and needs none, since
        // it outlives the render.
        for (Value& item : items) item.hold = value.hold;
      }
      return items;
    }
    case Kind::kList:
      if (value.json != nullptr) {
        context.charge(value.json->size(), offset);
        check_list_size(context, value.json->size(), offset);
        items.reserve(value.json->size());
        for (const Json& item : *value.json) items.push_back(Value::of_json(item));
        return items;
      }
      context.charge(value.list().size(), offset);
      // Copies the vector of values but not the strings, lists or maps they share.
      return value.list();
    case Kind::kMap:
      if (value.json != nullptr) {
        context.charge(value.json->size(), offset);
        check_list_size(context, value.json->size(), offset);
        items.reserve(value.json->size());
        for (auto it = value.json->begin(); it != value.json->end(); ++it) items.push_back(Value::of_view(it.key()));
        return items;
      }
      context.charge(value.map().size(), offset);
      // Keys are copied into strings of their own, so the result does not depend on the map
      // staying alive. Borrowed keys above can stay views because the context outlives the render.
      for (const auto& [key, item] : value.map()) items.push_back(Value::of_string(key));
      return items;
    case Kind::kRange: {
      const Range& range = value.range();
      context.charge(range.size, offset);
      items.reserve(range.size);
      for (std::size_t index = 0; index < range.size; ++index) items.push_back(Value::of_int(range.at(index)));
      return items;
    }
    default: context.fail(fmt::format("{} is not iterable", type_name(value)), offset);
  }
}

namespace {

// A number (int, float or bool) as a double, for mixed comparisons.
double number_as_double(const Value& value) {
  if (value.kind == Kind::kFloat) return value.number;
  return value.kind == Kind::kInt ? static_cast<double>(value.integer) : static_cast<double>(value.boolean);
}

}  // namespace

bool values_equal(RenderContext& context, const Value& left, const Value& right, std::size_t offset,
                  std::size_t depth) {
  require_defined(context, left, offset);
  require_defined(context, right, offset);
  check_depth(context, depth, offset);
  if (left.is_number() && right.is_number()) {
    // One float makes the comparison a float one, which can round a large int: 9007199254740993
    // equals 9007199254740992.0 here. Two ints are compared exactly below and differ. Bools count
    // as 0 and 1, so true equals 1.
    if (left.kind == Kind::kFloat || right.kind == Kind::kFloat) {
      const double a = number_as_double(left);
      const double b = number_as_double(right);
      return a == b;
    }
    const std::int64_t a = left.kind == Kind::kInt ? left.integer : left.boolean;
    const std::int64_t b = right.kind == Kind::kInt ? right.integer : right.boolean;
    return a == b;
  }
  // Different kinds are unequal and not an error, so a range does not equal a list of the same
  // numbers.
  if (left.kind != right.kind) return false;
  switch (left.kind) {
    case Kind::kNone: return true;
    case Kind::kString: return left.text == right.text;
    case Kind::kList: {
      const ValueList a = sequence_items(context, left, offset);
      const ValueList b = sequence_items(context, right, offset);
      if (a.size() != b.size()) return false;
      for (std::size_t index = 0; index < a.size(); ++index) {
        if (!values_equal(context, a[index], b[index], offset, depth + 1)) return false;
      }
      return true;
    }
    case Kind::kMap: {
      // With equal lengths established first, it is enough to look up the left map's keys in the
      // right one. Order plays no part.
      if (length_of(context, left, offset) != length_of(context, right, offset)) return false;
      const ValueList keys = sequence_items(context, left, offset);
      for (const Value& key : keys) {
        if (!contains(context, right, key, offset)) return false;
        if (!values_equal(context, get_item(context, left, key, offset), get_item(context, right, key, offset),
                          offset, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case Kind::kRange: {
      const Range& a = left.range();
      const Range& b = right.range();
      // Ranges are equal when they yield the same numbers, however they were written. range(0, 3,
      // 2) and range(0, 4, 2) both give 0 and 2, so they match. The step is ignored for a single
      // item, and all empty ranges are equal.
      return a.size == b.size && (a.size == 0 || (a.start == b.start && (a.size == 1 || a.step == b.step)));
    }
    case Kind::kLoop:
    case Kind::kMacro:
    case Kind::kCaller:
    // These compare by identity: two values are equal only when they point at the same object.
    case Kind::kNamespace: return left.owned == right.owned;
    default: return false;
  }
}

// Follows the numeric rules of values_equal, so mixed ints and floats are ordered as doubles.
// Strings and lists order only against their own kind, and maps do not order at all.
int compare_values(RenderContext& context, const Value& left, const Value& right, std::size_t offset,
                   std::size_t depth) {
  require_defined(context, left, offset);
  require_defined(context, right, offset);
  check_depth(context, depth, offset);
  if (left.is_number() && right.is_number()) {
    if (left.kind == Kind::kFloat || right.kind == Kind::kFloat) {
      const double a = number_as_double(left);
      const double b = number_as_double(right);
      return a < b ? -1 : a > b ? 1 : 0;
    }
    const std::int64_t a = left.kind == Kind::kInt ? left.integer : left.boolean;
    const std::int64_t b = right.kind == Kind::kInt ? right.integer : right.boolean;
    return a < b ? -1 : a > b ? 1 : 0;
  }
  if (left.kind == Kind::kString && right.kind == Kind::kString) {
    // The order is by bytes, so capital letters sort before small ones. The result is reduced to a
    // sign because compare promises no particular size.
    const int order = left.text.compare(right.text);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
  }
  if (left.kind == Kind::kList && right.kind == Kind::kList) {
    const ValueList a = sequence_items(context, left, offset);
    const ValueList b = sequence_items(context, right, offset);
    for (std::size_t index = 0; index < std::min(a.size(), b.size()); ++index) {
      // Equality is tried first so that equal items which have no order, such as none, can be
      // passed over: [none, 1] against [none, 2] is decided by 1 and 2. The first unequal pair
      // settles the result.
      if (values_equal(context, a[index], b[index], offset, depth + 1)) continue;
      return compare_values(context, a[index], b[index], offset, depth + 1);
    }
    // When one list is a prefix of the other, the shorter comes first: [1, 2] is before [1, 2, 0].
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
  context.fail(fmt::format("cannot compare {} with {}", type_name(left), type_name(right)), offset);
}

// A missing name is not an error here. It yields an undefined value that fails when used, which
// lets a caller test for it first. Only an undefined `object` fails at once. `name_hold` must own
// the name when it is not text that outlives the render, because the undefined value keeps a view
// of it.
Value get_attribute(RenderContext& context, const Value& object, std::string_view name, std::size_t offset,
                    std::shared_ptr<const void> name_hold) {
  require_defined(context, object, offset);
  if (object.kind == Kind::kMap || object.kind == Kind::kNamespace) {
    if (object.json != nullptr) {
      const auto found = object.json->find(name);
      if (found != object.json->end()) return Value::of_json(*found);
    } else {
      // Searched from the end so that the last entry wins when a key appears twice: with a set to
      // 1 and then to 2, the lookup gives 2.
      for (auto it = object.map().rbegin(); it != object.map().rend(); ++it) {
        if (it->first == name) return it->second;
      }
    }
  } else if (object.kind == Kind::kLoop) {
    const LoopState& loop = object.loop();
    const std::size_t size = loop.items.size();
    const std::size_t index = loop.index;
    if (name == "index") return Value::of_int(static_cast<std::int64_t>(index + 1));
    if (name == "index0") return Value::of_int(static_cast<std::int64_t>(index));
    // Counts down to 1: with five items it is 5 on the first pass and 1 on the last. revindex0 is
    // one less and ends at 0.
    if (name == "revindex") return Value::of_int(static_cast<std::int64_t>(size - index));
    if (name == "revindex0") return Value::of_int(static_cast<std::int64_t>(size - index - 1));
    if (name == "first") return Value::of_bool(index == 0);
    if (name == "last") return Value::of_bool(index + 1 == size);
    if (name == "length") return Value::of_int(static_cast<std::int64_t>(size));
    if (name == "depth") return Value::of_int(static_cast<std::int64_t>(loop.depth));
    if (name == "depth0") return Value::of_int(static_cast<std::int64_t>(loop.depth - 1));
    // At either end of the loop the neighbour does not exist, and the lookup falls through to the
    // undefined value below.
    if (name == "previtem" && index > 0) return loop.items[index - 1];
    if (name == "nextitem" && index + 1 < size) return loop.items[index + 1];
  }
  return Value::undefined(Missing::kAttribute, name, offset, std::move(name_hold));
}

namespace {

// A Python index (negative counts from the end) into a sequence of `size`,
// or npos when out of range.
std::size_t resolve_index(std::int64_t index, std::size_t size) {
  const auto signed_size = static_cast<std::int64_t>(size);
  // The size is added once, with no wrapping: in a sequence of 3, -1 becomes 2, while -4 becomes
  // -1 and is rejected below.
  if (index < 0) index += signed_size;
  if (index < 0 || index >= signed_size) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(index);
}

}  // namespace

// String keys use the same lookup as attributes, and int or bool keys index lists, ranges and
// strings. Any other pairing, an index out of range included, gives an undefined value and not an
// error.
Value get_item(RenderContext& context, const Value& object, const Value& key, std::size_t offset) {
  require_defined(context, object, offset);
  require_defined(context, key, offset);
  if (key.kind == Kind::kString) {
    // The key's text is copied into shared storage because an undefined result keeps a view of the
    // name and may outlive `key`.
    auto held = std::make_shared<const std::string>(key.text);
    const std::string_view name = *held;
    Value found = get_attribute(context, object, name, offset, held);
    // Relabelled so that a later error speaks of an item, since the template used brackets and not
    // a dot.
    if (found.kind == Kind::kUndefined) found.missing = Missing::kItem;
    return found;
  }
  if (key.kind == Kind::kInt || key.kind == Kind::kBool) {
    const std::int64_t index = key.kind == Kind::kInt ? key.integer : key.boolean;
    std::size_t at = static_cast<std::size_t>(-1);
    if (object.kind == Kind::kList) {
      const std::size_t size = object.json != nullptr ? object.json->size() : object.list().size();
      at = resolve_index(index, size);
      if (at != static_cast<std::size_t>(-1)) {
        return object.json != nullptr ? Value::of_json((*object.json)[at]) : object.list()[at];
      }
    } else if (object.kind == Kind::kRange) {
      at = resolve_index(index, object.range().size);
      if (at != static_cast<std::size_t>(-1)) return Value::of_int(object.range().at(at));
    } else if (object.kind == Kind::kString) {
      // Walked to in place: indexing never builds the list of characters.
      const std::string_view text = object.text;
      at = resolve_index(index, length_of(context, object, offset));
      if (at != static_cast<std::size_t>(-1)) {
        // Characters vary in width, so reaching one means walking from the start. The charge is a
        // sixteenth of the byte length, and strings under 16 bytes cost nothing.
        context.charge(text.size() / 16, offset);
        std::size_t begin = 0;
        for (std::size_t skipped = 0; skipped < at; ++skipped) begin = text::next_boundary(text, begin);
        const std::size_t end = text::next_boundary(text, begin);
        Value character = Value::of_view(text.substr(begin, end - begin));
        // The character is a view into the same bytes, so it must share their owner.
        character.hold = object.hold;
        return character;
      }
    }
    auto held = std::make_shared<const std::string>(std::to_string(index));
    const std::string_view name = *held;
    return Value::undefined(Missing::kItem, name, offset, held);
  }
  // Keys of other kinds match nothing, and their printed form serves only as the name in the
  // error: a none key is reported as None.
  auto held = std::make_shared<const std::string>(to_str(context, key, offset));
  const std::string_view name = *held;
  return Value::undefined(Missing::kItem, name, offset, held);
}

bool contains(RenderContext& context, const Value& container, const Value& item, std::size_t offset) {
  require_defined(context, container, offset);
  require_defined(context, item, offset);
  switch (container.kind) {
    case Kind::kString:
      if (item.kind != Kind::kString) {
        context.fail(fmt::format("`in <string>` needs a string on the left, not {}", type_name(item)), offset);
      }
      context.charge(container.text.size() / 16, offset);
      // This is a substring test, so an empty string is found in every string.
      return container.text.find(item.text) != std::string_view::npos;
    case Kind::kMap:
      // Map keys are strings, so a key of another kind is simply absent and not an error.
      if (item.kind != Kind::kString) return false;
      if (container.json != nullptr) return container.json->contains(item.text);
      for (const auto& [key, value] : container.map()) {
        if (key == item.text) return true;
      }
      return false;
    case Kind::kList:
    case Kind::kRange: {
      // Membership uses values_equal, so 1.0 is found in a range that yields 1. An undefined
      // element fails the search if it is reached before a match.
      for (const Value& element : sequence_items(context, container, offset)) {
        if (values_equal(context, element, item, offset)) return true;
      }
      return false;
    }
    default: context.fail(fmt::format("{} is not a container", type_name(container)), offset);
  }
}

// The caller must pass a map or a namespace, as the kind is not tested and `owned` is read as a
// ValueMap when there is no JSON. Each pair is a tuple and so prints in parentheses.
ValueList map_pairs(RenderContext& context, const Value& map, std::size_t offset) {
  ValueList pairs;
  if (map.json != nullptr) {
    context.charge(map.json->size(), offset);
    check_list_size(context, map.json->size(), offset);
    pairs.reserve(map.json->size());
    for (auto it = map.json->begin(); it != map.json->end(); ++it) {
      pairs.push_back(Value::of_tuple({Value::of_view(it.key()), Value::of_json(*it)}));
    }
  } else {
    context.charge(map.map().size(), offset);
    pairs.reserve(map.map().size());
    // The key is copied, while the item shares its contents with the one in the map.
    for (const auto& [key, item] : map.map()) pairs.push_back(Value::of_tuple({Value::of_string(key), item}));
  }
  return pairs;
}

}  // namespace tarnwick::prompts::internal
