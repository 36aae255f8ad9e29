// The filters over sequences, maps and numbers, and the tables by which a
// template finds its filters when it compiles. A filter that walks a
// sequence charges each element to the work budget, and every list it builds
// is held to the list limit before it is built.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "filters.hpp"
#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/prompts/template.hpp"

namespace tarnwick::prompts::internal {

namespace text_rules = ::tarnwick::text;

// Binds a call's arguments to the filter's parameter names, so that filters can read them by slot
// number. Positional values fill the slots in order, then keyword values are placed by name. A
// slot left empty means that the argument was omitted.
Arguments::Arguments(const FilterCall& call, std::initializer_list<std::string_view> names) : call_(call) {
  const std::size_t positional = call.args.size() - call.keywords.size();
  if (positional > names.size()) {
    call.context.fail(fmt::format("`{}` takes at most {} arguments", call.name, names.size()), call.offset);
  }
  values_.resize(names.size());
  std::size_t index = 0;
  for (const std::string_view name : names) {
    names_.push_back(name);
    if (index < positional) values_[index] = call.args[index];
    ++index;
  }
  for (std::size_t keyword = 0; keyword < call.keywords.size(); ++keyword) {
    const auto found = std::find(names_.begin(), names_.end(), call.keywords[keyword]);
    if (found == names_.end()) {
      call.context.fail(fmt::format("`{}` has no argument `{}`", call.name, call.keywords[keyword]), call.offset);
    }
    const auto slot = static_cast<std::size_t>(found - names_.begin());
    // Slots below `positional` are already filled. With names `precision` and `method`, one
    // positional value and the keyword `precision`, the slot is 0, which is below 1, and the call
    // fails.
    if (slot < positional) {
      call.context.fail(fmt::format("`{}` got argument `{}` twice", call.name, call.keywords[keyword]), call.offset);
    }
    values_[slot] = call.args[positional + keyword];
  }
  // Checked once for all slots, so the filters needn't test their arguments for undefined values
  // again.
  for (const auto& value : values_) {
    if (value) require_defined(call.context, *value, call.offset);
  }
}

// Takes a value of whatever kind is_truthy accepts, unlike integer(), which insists on an integer
// or a boolean.
bool Arguments::flag(std::size_t index, bool fallback) const {
  return values_[index] ? is_truthy(call_.context, *values_[index], call_.offset) : fallback;
}

// A float is refused even when it is whole, such as 2.0. A boolean passes as 0 or 1.
std::int64_t Arguments::integer(std::size_t index, std::int64_t fallback) const {
  if (!has(index)) return fallback;
  const Value& value = get(index);
  if (value.kind == Kind::kInt) return value.integer;
  if (value.kind == Kind::kBool) return value.boolean;
  call_.context.fail(fmt::format("argument `{}` must be an integer, not {}", names_[index], type_name(value)),
                     call_.offset);
}

std::string Arguments::text(std::size_t index, std::string_view fallback) const {
  if (!has(index)) return std::string(fallback);
  return to_str(call_.context, get(index), call_.offset);
}

// Looks up a dotted path one part at a time: `user.tags.0` gets `user`, then `tags`, then the
// element at integer 0. A path that isn't a string is used as a single key.
Value attribute_path(RenderContext& context, const Value& item, const Value& path, std::size_t offset) {
  if (path.kind != Kind::kString) return get_item(context, item, path, offset);
  Value current = item;
  std::string_view rest = path.text;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    Value key = Value::of_view(part);
    std::int64_t index = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), index);
    // A part becomes an integer key only if all of it parses: `12` does, while `2nd` and a number
    // too large for 64 bits stay string keys.
    if (error == std::errc{} && end == part.data() + part.size() && !part.empty()) key = Value::of_int(index);
    // The key only views the path's text, so it carries the path's `hold` along with it.
    key.hold = path.hold;
    current = get_item(context, current, key, offset);
    // The walk ends at the first missing step and returns that undefined value, so the later parts
    // of the path aren't looked up on it.
    if (current.kind == Kind::kUndefined || dot == std::string_view::npos) return current;
    rest.remove_prefix(dot + 1);
  }
}

namespace {

// The sort key of the sort, min, max, dictsort and unique filters: strings
// compare without ASCII case unless asked.
Value sort_key(const Value& value, bool case_sensitive) {
  // The folded copy serves only for comparing. Callers return the item itself, so its original
  // spelling survives.
  if (case_sensitive || value.kind != Kind::kString) return value;
  return Value::of_string(text_rules::fold_ascii(value.text));
}

// `index` is the slot of `attribute` in the calling filter's own list of names, which differs
// between filters: 2 for sort, 0 for sum, 1 for join. Without that argument the item stands for
// itself.
Value attribute_of(const FilterCall& call, const Value& item, const Arguments& arguments, std::size_t index) {
  if (!arguments.has(index)) return item;
  return attribute_path(call.context, item, arguments.get(index), call.offset);
}

Value filter_default(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"default_value", "boolean"});
  // The order matters: an undefined value settles the choice before is_truthy is asked about it.
  // Without the second argument, defined but false values such as 0 are returned unchanged.
  const bool use_default = value.kind == Kind::kUndefined ||
                           (arguments.flag(1, false) && !is_truthy(call.context, value, call.offset));
  if (!use_default) return value;
  return arguments.given(0) ? arguments.get(0) : Value::of_view("");
}

Value filter_length(const FilterCall& call, const Value& value) {
  no_arguments(call);
  return Value::of_int(static_cast<std::int64_t>(length_of(call.context, value, call.offset)));
}

// The first or last character of a string, found in place.
Value end_character(const Value& value, bool first) {
  const std::string_view text = value.text;
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (first) {
    // A character may take several bytes, so its ends come from the boundary functions and not
    // from single byte positions.
    end = text::next_boundary(text, 0);
  } else {
    begin = text::previous_boundary(text, text.size());
  }
  Value character = Value::of_view(text.substr(begin, end - begin));
  // The result views the original text without copying it, so it shares that text's `hold`.
  character.hold = value.hold;
  return character;
}

// Strings, lists and ranges are answered without gathering their elements; other kinds go through
// sequence_items. An empty input gives an undefined value and not an error, so a later `default`
// filter can replace it.
Value first_or_last(const FilterCall& call, const Value& value, bool first) {
  no_arguments(call);
  if (value.kind == Kind::kString) {
    if (value.text.empty()) return Value::undefined(Missing::kValue, {}, call.offset);
    return end_character(value, first);
  }
  if (value.kind == Kind::kList || value.kind == Kind::kRange) {
    const std::size_t size = length_of(call.context, value, call.offset);
    if (size == 0) return Value::undefined(Missing::kValue, {}, call.offset);
    return get_item(call.context, value, Value::of_int(first ? 0 : -1), call.offset);
  }
  const ValueList items = sequence_items(call.context, value, call.offset);
  if (items.empty()) return Value::undefined(Missing::kValue, {}, call.offset);
  return first ? items.front() : items.back();
}

Value filter_first(const FilterCall& call, const Value& value) { return first_or_last(call, value, true); }
Value filter_last(const FilterCall& call, const Value& value) { return first_or_last(call, value, false); }

Value filter_list(const FilterCall& call, const Value& value) {
  no_arguments(call);
  return Value::of_list(sequence_items(call.context, value, call.offset));
}

Value filter_reverse(const FilterCall& call, const Value& value) {
  no_arguments(call);
  if (value.kind == Kind::kString) {
    // Reversed character by character in place: no list of the characters.
    const std::string_view text = value.text;
    call.context.charge(text.size() / 16, call.offset);
    std::string out;
    out.reserve(text.size());
    std::size_t end = text.size();
    while (end > 0) {
      // Each step copies one whole character, with its bytes in their own order. Reversing byte by
      // byte would break characters longer than one byte.
      const std::size_t begin = text::previous_boundary(text, end);
      out.append(text.substr(begin, end - begin));
      end = begin;
    }
    return Value::of_string(std::move(out));
  }
  ValueList items = sequence_items(call.context, value, call.offset);
  std::reverse(items.begin(), items.end());
  return Value::of_list(std::move(items));
}

// Sorts stably by key, charging every comparison.
void sort_keyed(const FilterCall& call, std::vector<std::pair<Value, std::size_t>>& keyed, bool reverse) {
  // The second member of each pair is the item's original position, which callers use to fetch the
  // items in sorted order.
  call.context.charge(keyed.size(), call.offset);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& left, const auto& right) {
    call.context.charge(1, call.offset);
    const int order = compare_values(call.context, left.first, right.first, call.offset);
    // Descending order turns the comparison round instead of reversing the result, so items with
    // equal keys keep their input order both ways. Equal keys must give false here, as
    // std::stable_sort requires a strict ordering.
    return reverse ? order > 0 : order < 0;
  });
}

// Works out each key once, before sorting, so that attribute lookups and case folding aren't
// repeated for every comparison. The items `b`, `A` give the keys (`b`, 0) and (`a`, 1); sorting
// puts position 1 first, and the result is `A`, `b`.
Value filter_sort(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"reverse", "case_sensitive", "attribute"});
  const ValueList items = sequence_items(call.context, value, call.offset);
  const bool case_sensitive = arguments.flag(1, false);
  std::vector<std::pair<Value, std::size_t>> keyed;
  keyed.reserve(items.size());
  for (std::size_t index = 0; index < items.size(); ++index) {
    keyed.emplace_back(sort_key(attribute_of(call, items[index], arguments, 2), case_sensitive), index);
  }
  sort_keyed(call, keyed, arguments.flag(0, false));
  ValueList sorted;
  sorted.reserve(items.size());
  for (const auto& [key, index] : keyed) sorted.push_back(items[index]);
  return Value::of_list(std::move(sorted));
}

// Compares by key but returns the item that the key came from. An empty sequence gives an
// undefined value.
Value min_or_max(const FilterCall& call, const Value& value, bool is_max) {
  const Arguments arguments(call, {"case_sensitive", "attribute"});
  const ValueList items = sequence_items(call.context, value, call.offset);
  if (items.empty()) return Value::undefined(Missing::kValue, {}, call.offset);
  const bool case_sensitive = arguments.flag(0, false);
  std::size_t best = 0;
  Value best_key = sort_key(attribute_of(call, items[0], arguments, 1), case_sensitive);
  for (std::size_t index = 1; index < items.size(); ++index) {
    Value key = sort_key(attribute_of(call, items[index], arguments, 1), case_sensitive);
    const int order = compare_values(call.context, key, best_key, call.offset);
    // The strict test keeps the first of equal items: `a`, `A` without case gives `a` for both min
    // and max.
    if (is_max ? order > 0 : order < 0) {
      best = index;
      best_key = std::move(key);
    }
  }
  return items[best];
}

Value filter_max(const FilterCall& call, const Value& value) { return min_or_max(call, value, true); }
Value filter_min(const FilterCall& call, const Value& value) { return min_or_max(call, value, false); }

Value filter_sum(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"attribute", "start"});
  // With no items to add, this start value is returned as it is, since its kind is checked only
  // when a term is added.
  Value total = arguments.has(1) ? arguments.get(1) : Value::of_int(0);
  for (const Value& item : sequence_items(call.context, value, call.offset)) {
    const Value term = attribute_of(call, item, arguments, 0);
    require_defined(call.context, term, call.offset);
    if (!total.is_number() || !term.is_number()) {
      call.context.fail(fmt::format("cannot add {} to {}", type_name(term), type_name(total)), call.offset);
    }
    // One float on either side makes the total a float, and it stays one for the remaining terms.
    // Until then the sum is exact in 64-bit integers, with booleans counting as 0 or 1.
    if (total.kind == Kind::kFloat || term.kind == Kind::kFloat) {
      total = Value::of_float(as_double(total) + as_double(term));
    } else {
      std::int64_t sum = 0;
      const std::int64_t a = total.kind == Kind::kInt ? total.integer : total.boolean;
      const std::int64_t b = term.kind == Kind::kInt ? term.integer : term.boolean;
      // A sum outside 64 bits is an error; it neither wraps nor turns into a float.
      if (__builtin_add_overflow(a, b, &sum)) call.context.fail("integer overflow", call.offset);
      total = Value::of_int(sum);
    }
  }
  return total;
}

Value filter_abs(const FilterCall& call, const Value& value) {
  no_arguments(call);
  if (value.kind == Kind::kInt) {
    // The lowest 64-bit integer has no positive counterpart, so negating it would overflow.
    if (value.integer == INT64_MIN) call.context.fail("integer overflow", call.offset);
    return Value::of_int(value.integer < 0 ? -value.integer : value.integer);
  }
  if (value.kind == Kind::kBool) return Value::of_int(value.boolean);
  if (value.kind == Kind::kFloat) return Value::of_float(std::fabs(value.number));
  call.context.fail(fmt::format("`abs` needs a number, not {}", type_name(value)), call.offset);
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
  // The prefix is optional, stands after the sign and is dropped only for its own base: `-0x1f` in
  // base 16 gives -31, while in base 10 the `x` is refused as a digit.
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  if (base == 8 && (text.starts_with("0o") || text.starts_with("0O"))) text.remove_prefix(2);
  if (base == 2 && (text.starts_with("0b") || text.starts_with("0B"))) text.remove_prefix(2);
  // Refuses text with no digits left, such as `+` or `0x`. Ruling out a leading underscore also
  // means that `text[index - 1]` below exists whenever an underscore is met.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  // Wider than the result so that the range check can follow the arithmetic. The total is at most
  // 2^63 before each step, and 36 times that still fits in 128 bits.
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
    // Letters stand for 10 to 35 in either case, so one test covers every base: `f` is 15, valid
    // in base 16 and refused in base 10. Other bytes leave the digit at -1.
    if (digit < 0 || digit >= base) return std::nullopt;
    total = total * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (total > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  // The loop lets 2^63 through because it is valid after a minus sign: -9223372036854775808
  // parses, and the same digits without the sign don't.
  if (!negative && total > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  // The sign is changed in 128 bits, where 2^63 fits, before narrowing to 64.
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(total)) : static_cast<std::int64_t>(total);
}

// Succeeds only if strtod uses all of the trimmed text, so `1.5x` gives nothing. It also takes
// what else strtod reads, including `inf` and `nan`, so callers that need a finite number test for
// it.
std::optional<double> parse_float(std::string_view text) {
  // strtod needs a terminated string, which a view doesn't promise.
  const std::string trimmed(text_rules::trim(text));
  // For empty text strtod would stop at the start, which is also the end, and the test below would
  // accept it as 0.
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  return value;
}

Value filter_int(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"default", "base"});
  // Both arguments are read before the value is looked at, so one of the wrong kind fails the call
  // even when the value needs no conversion.
  const std::int64_t fallback = arguments.integer(0, 0);
  const std::int64_t base = arguments.integer(1, 10);
  if (value.kind == Kind::kInt) return value;
  if (value.kind == Kind::kBool) return Value::of_int(value.boolean);
  if (value.kind == Kind::kFloat) {
    // The bound lies just under 2^63, about 9.22e18, so the cast stays in range. Larger values,
    // infinities and NaN give the fallback, and the rest lose their fraction: -2.7 becomes -2.
    if (!std::isfinite(value.number) || std::fabs(value.number) >= 9.2e18) return Value::of_int(fallback);
    return Value::of_int(static_cast<std::int64_t>(value.number));
  }
  if (value.kind == Kind::kString) {
    if (base >= 2 && base <= 36) {
      if (auto parsed = parse_int(value.text, static_cast<int>(base))) return Value::of_int(*parsed);
    }
    // Text that isn't an integer is tried as a float and cut towards zero, whatever the base:
    // `3.7` gives 3 and `1e3` gives 1000.
    if (auto parsed = parse_float(value.text); parsed && std::isfinite(*parsed) && std::fabs(*parsed) < 9.2e18) {
      return Value::of_int(static_cast<std::int64_t>(*parsed));
    }
  }
  return Value::of_int(fallback);
}

Value filter_float(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"default"});
  // The default is returned with its own kind, so the result isn't a float when a caller passes,
  // say, a string.
  const Value fallback = arguments.has(0) ? arguments.get(0) : Value::of_float(0.0);
  if (value.kind == Kind::kFloat) return value;
  if (value.kind == Kind::kInt) return Value::of_float(static_cast<double>(value.integer));
  if (value.kind == Kind::kBool) return Value::of_float(value.boolean);
  if (value.kind == Kind::kString) {
    if (auto parsed = parse_float(value.text)) return Value::of_float(*parsed);
  }
  return fallback;
}

// Python's round() of a double to `digits` decimals (half to even on the
// exact binary value, as printf rounds).
double round_common(double value, std::int64_t digits) {
  if (!std::isfinite(value)) return value;
  if (digits >= 0) {
    if (digits > 300) return value;
    char buffer[512];
    // Going through decimal text rounds the exact stored value. 2.675 is held slightly below that
    // figure, so two digits give 2.67; 2.5 is exact, so no digits gives 2.
    std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(digits), value);
    return std::strtod(buffer, nullptr);
  }
  // From 10^309 on the scale would be infinite, and the zero quotient times infinity would be NaN.
  // Multiplying by 0.0 gives zero with the value's sign.
  if (digits < -308) return 0.0 * value;
  const double scale = std::pow(10.0, static_cast<double>(-digits));
  // Negative digits round to the left of the point: 1250 with -2 is 12.5 hundreds, which goes to
  // the even 12 and gives 1200.
  return std::nearbyint(value / scale) * scale;
}

Value filter_round(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"precision", "method"});
  const std::int64_t precision = arguments.integer(0, 0);
  const std::string method = arguments.text(1, "common");
  if (!value.is_number()) call.context.fail(fmt::format("`round` needs a number, not {}", type_name(value)), call.offset);
  const double number = as_double(value);
  // Integers and booleans are rounded in integer arithmetic, because a double can't hold every
  // 64-bit integer exactly. The `ceil` and `floor` methods below work in doubles and return floats
  // for all kinds.
  if (method == "common" && value.kind != Kind::kFloat) {
    // Python rounds an integer to an integer, half to even.
    const std::int64_t integer = value.kind == Kind::kInt ? value.integer : value.boolean;
    if (precision >= 0) return Value::of_int(integer);
    // The scale has to fit in 64 bits: 10^18 does and 10^19 doesn't.
    if (precision < -18) return Value::of_int(0);
    std::int64_t scale = 1;
    for (std::int64_t step = 0; step < -precision; ++step) scale *= 10;
    std::int64_t quotient = integer / scale;
    std::int64_t remainder = integer % scale;
    // C++ division cuts towards zero, so a negative remainder is moved into the range from 0 to
    // the scale, and one test then serves both signs. For -15 to tens, -1 and -5 become -2 and 5:
    // a tie, and -2 is even, so the result is -20.
    if (remainder < 0) {
      quotient -= 1;
      remainder += scale;
    }
    if (remainder * 2 > scale || (remainder * 2 == scale && quotient % 2 != 0)) quotient += 1;
    std::int64_t rounded = 0;
    // Rounding up can leave the 64-bit range: 9223372036854775807 to tens would be
    // 9223372036854775810.
    if (__builtin_mul_overflow(quotient, scale, &rounded)) call.context.fail("integer overflow", call.offset);
    return Value::of_int(rounded);
  }
  if (method == "common") return Value::of_float(round_common(number, precision));
  if (method != "ceil" && method != "floor") call.context.fail("method must be `common`, `ceil` or `floor`", call.offset);
  const double scale = std::pow(10.0, static_cast<double>(precision));
  // The precision shifts the point before the cut and back after it: 2.31 with precision 1 is
  // 23.1, `ceil` makes it 24, and the result is 2.4.
  const double scaled = number * scale;
  return Value::of_float((method == "ceil" ? std::ceil(scaled) : std::floor(scaled)) / scale);
}

Value filter_items(const FilterCall& call, const Value& value) {
  no_arguments(call);
  if (value.kind != Kind::kMap) call.context.fail(fmt::format("`items` needs a map, not {}", type_name(value)), call.offset);
  return Value::of_list(map_pairs(call.context, value, call.offset));
}

Value filter_join(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"d", "attribute"});
  const std::string separator = arguments.text(0, "");
  std::string out;
  const ValueList items = sequence_items(call.context, value, call.offset);
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (index > 0) out += separator;
    append_str(call.context, out, attribute_of(call, items[index], arguments, 1), call.offset);
    // Checked after each element, so a long sequence stops soon after it passes the limit and not
    // once the whole string is built.
    check_string_size(call.context, out.size(), call.offset);
  }
  call.context.charge(out.size() / 16, call.offset);
  return Value::of_string(std::move(out));
}

// The call of a filter or test named by the first positional argument,
// with the remaining arguments.
struct NamedCall {
  // Views the text of the argument that gave the name, so a NamedCall must not outlive the
  // arguments of the call it was made from.
  std::string_view name;
  ValueList args;
  std::vector<std::string> keywords;
};

// `skip` is the number of the outer filter's own arguments before the name: 0 for map, select and
// reject, 1 for the two attribute forms. With no name given, everything stays empty, and
// select_items reads that as no test.
NamedCall named_call(const FilterCall& call, std::size_t skip) {
  const std::size_t positional = call.args.size() - call.keywords.size();
  NamedCall named;
  if (positional > skip) {
    const Value& name = call.args[skip];
    require_defined(call.context, name, call.offset);
    if (name.kind != Kind::kString) call.context.fail(fmt::format("`{}` needs a name", call.name), call.offset);
    named.name = name.text;
    // Keyword values are copied along at the end, so they still pair with `keywords`. For
    // `map("round", 2, method="floor")` this leaves 2 and `floor` with one keyword, hence one
    // positional argument for round.
    named.args.assign(call.args.begin() + static_cast<std::ptrdiff_t>(skip) + 1, call.args.end());
    named.keywords = call.keywords;
  }
  return named;
}

Value filter_map(const FilterCall& call, const Value& value) {
  // As in Jinja, an empty or false value maps to nothing, whatever its kind.
  const ValueList items = is_truthy(call.context, value, call.offset) ? sequence_items(call.context, value, call.offset)
                                                                       : ValueList{};
  const std::size_t positional = call.args.size() - call.keywords.size();
  ValueList mapped;
  mapped.reserve(items.size());
  // Without a positional argument this is the attribute form, which picks a value from each item.
  // Otherwise the first argument names a filter to apply to each item.
  if (positional == 0) {
    const Arguments arguments(call, {"attribute", "default"});
    if (!arguments.has(0)) call.context.fail("`map` needs a filter name or `attribute`", call.offset);
    for (const Value& item : items) {
      Value picked = attribute_path(call.context, item, arguments.get(0), call.offset);
      // Only a missing attribute is replaced by the default. Without a default, the undefined
      // value goes into the list and keeps the item's place.
      if (picked.kind == Kind::kUndefined && arguments.given(1)) picked = arguments.get(1);
      mapped.push_back(std::move(picked));
    }
    return Value::of_list(std::move(mapped));
  }
  const NamedCall named = named_call(call, 0);
  const Filter* filter = find_filter(named.name);
  if (filter == nullptr) call.context.fail(fmt::format("no filter named `{}`", named.name), call.offset);
  // Built once and used for every item. It carries the outer call's offset, so a failure in the
  // inner filter is reported at the place of `map`.
  const FilterCall inner{call.context, named.name, named.args, named.keywords, call.offset};
  for (const Value& item : items) {
    call.context.charge(1, call.offset);
    // Going through apply_filter keeps the rule on undefined items: `default` may receive them,
    // while other filters fail.
    mapped.push_back(apply_filter(*filter, inner, item));
  }
  return Value::of_list(std::move(mapped));
}

// select / reject / selectattr / rejectattr.
Value select_items(const FilterCall& call, const Value& value, bool keep, bool by_attribute) {
  const ValueList items = is_truthy(call.context, value, call.offset) ? sequence_items(call.context, value, call.offset)
                                                                       : ValueList{};
  const std::size_t positional = call.args.size() - call.keywords.size();
  Value attribute;
  if (by_attribute) {
    if (positional == 0) call.context.fail(fmt::format("`{}` needs an attribute", call.name), call.offset);
    attribute = call.args[0];
    require_defined(call.context, attribute, call.offset);
  }
  const NamedCall named = named_call(call, by_attribute ? 1 : 0);
  const Test* test = nullptr;
  if (!named.name.empty()) {
    test = find_test(named.name);
    // An unknown test fails even when there are no items, as the lookup comes before the loop.
    if (test == nullptr) call.context.fail(fmt::format("no test named `{}`", named.name), call.offset);
  } else if (!call.keywords.empty()) {
    call.context.fail(fmt::format("`{}` takes no keyword arguments", call.name), call.offset);
  }
  const FilterCall inner{call.context, named.name, named.args, named.keywords, call.offset};
  ValueList kept;
  for (const Value& item : items) {
    call.context.charge(1, call.offset);
    const Value subject = by_attribute ? attribute_path(call.context, item, attribute, call.offset) : item;
    const bool passes = test != nullptr ? apply_test(*test, inner, subject) : is_truthy(call.context, subject, call.offset);
    // The whole item is kept, not the attribute that was tested. With `keep` false, the items that
    // fail the test stay.
    if (passes == keep) kept.push_back(item);
  }
  return Value::of_list(std::move(kept));
}

Value filter_select(const FilterCall& call, const Value& value) { return select_items(call, value, true, false); }
Value filter_reject(const FilterCall& call, const Value& value) { return select_items(call, value, false, false); }
Value filter_selectattr(const FilterCall& call, const Value& value) { return select_items(call, value, true, true); }
Value filter_rejectattr(const FilterCall& call, const Value& value) { return select_items(call, value, false, true); }

Value filter_dictsort(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"case_sensitive", "by", "reverse"});
  if (value.kind != Kind::kMap) call.context.fail(fmt::format("`dictsort` needs a map, not {}", type_name(value)), call.offset);
  const std::string by = arguments.text(1, "key");
  if (by != "key" && by != "value") call.context.fail("You can only sort by either \"key\" or \"value\"", call.offset);
  const bool case_sensitive = arguments.flag(0, false);
  const ValueList pairs = map_pairs(call.context, value, call.offset);
  std::vector<std::pair<Value, std::size_t>> keyed;
  keyed.reserve(pairs.size());
  for (std::size_t index = 0; index < pairs.size(); ++index) {
    // Each pair holds the key at 0 and the value at 1. Only the chosen half is compared, and the
    // whole pair is returned.
    keyed.emplace_back(sort_key(pairs[index].list()[by == "key" ? 0 : 1], case_sensitive), index);
  }
  sort_keyed(call, keyed, arguments.flag(2, false));
  ValueList sorted;
  sorted.reserve(pairs.size());
  for (const auto& [key, index] : keyed) sorted.push_back(pairs[index]);
  return Value::of_list(std::move(sorted));
}

// Keeps the first item for each distinct key: `a`, `A`, `b` without case gives `a`, `b`. Keys are
// only tested for equality, not ordered, so their kinds need not be comparable with one another.
Value filter_unique(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"case_sensitive", "attribute"});
  const bool case_sensitive = arguments.flag(0, false);
  ValueList kept;
  ValueList seen;
  for (const Value& item : sequence_items(call.context, value, call.offset)) {
    Value key = sort_key(attribute_of(call, item, arguments, 1), case_sensitive);
    require_defined(call.context, key, call.offset);
    bool is_new = true;
    // Each item may be compared with every key seen so far, so that number is charged before the
    // scan. A hundred distinct items cost 0 + 1 + ... + 99 = 4950.
    call.context.charge(seen.size(), call.offset);
    for (const Value& earlier : seen) {
      if (values_equal(call.context, earlier, key, call.offset)) {
        is_new = false;
        break;
      }
    }
    if (!is_new) continue;
    seen.push_back(std::move(key));
    kept.push_back(item);
  }
  return Value::of_list(std::move(kept));
}

Value filter_batch(const FilterCall& call, const Value& value) {
  const Arguments arguments(call, {"linecount", "fill_with"});
  if (!arguments.given(0)) call.context.fail("`batch` needs `linecount`", call.offset);
  const std::int64_t count = arguments.integer(0, 1);
  if (count <= 0) call.context.fail("`batch` needs a positive `linecount`", call.offset);
  const ValueList items = sequence_items(call.context, value, call.offset);
  // A huge count is cut to one past the list limit, which still counts as too large if the last
  // batch has to be filled up.
  const auto size = static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(kMaxListItems) + 1));
  ValueList batches;
  ValueList current;
  for (const Value& item : items) {
    current.push_back(item);
    // std::exchange leaves `current` as a new empty list, ready for the next batch; a plain move
    // wouldn't promise that.
    if (current.size() == size) batches.push_back(Value::of_list(std::exchange(current, {})));
  }
  // Only a short last batch is left here: five items by three give a batch of three, then two
  // items and one fill value. If the items divide evenly, no extra batch is added.
  if (!current.empty()) {
    if (arguments.has(1)) {
      // The filled batch can be far longer than the input, so its size is checked and charged
      // before it grows.
      check_list_size(call.context, size, call.offset);
      call.context.charge(size, call.offset);
      current.resize(size, arguments.get(1));
    }
    batches.push_back(Value::of_list(std::move(current)));
  }
  return Value::of_list(std::move(batches));
}

// The third member marks the filters that accept an undefined value; where it is absent,
// apply_filter refuses one. Several names may share a function, as `count` and `length` do.
constexpr Filter kSequenceFilters[] = {
    {"abs", filter_abs},
    {"batch", filter_batch},
    {"count", filter_length},
    {"d", filter_default, true},
    {"default", filter_default, true},
    {"dictsort", filter_dictsort},
    {"first", filter_first},
    {"float", filter_float},
    {"int", filter_int},
    {"items", filter_items},
    {"join", filter_join},
    {"last", filter_last},
    {"length", filter_length},
    {"list", filter_list},
    {"map", filter_map},
    {"max", filter_max},
    {"min", filter_min},
    {"reject", filter_reject},
    {"rejectattr", filter_rejectattr},
    {"reverse", filter_reverse},
    {"round", filter_round},
    {"select", filter_select},
    {"selectattr", filter_selectattr},
    {"sort", filter_sort},
    {"sum", filter_sum},
    {"unique", filter_unique},
};

}  // namespace

std::span<const Filter> sequence_filters() { return kSequenceFilters; }

// The tables are tried in the order written, so if two held the same name, the earlier would win.
// An unknown name gives nullptr, which the caller has to test before using the result.
const Filter* find_filter(std::string_view name) {
  for (const std::span<const Filter> table : {text_filters(), encoding_filters(), sequence_filters()}) {
    for (const Filter& filter : table) {
      if (filter.name == name) return &filter;
    }
  }
  return nullptr;
}

// Filters are meant to be called through here: apart from those marked in the table, they rely on
// this check and don't repeat it for the value itself.
Value apply_filter(const Filter& filter, const FilterCall& call, const Value& value) {
  if (!filter.takes_undefined) require_defined(call.context, value, call.offset);
  return filter.apply(call, value);
}

}  // namespace tarnwick::prompts::internal
