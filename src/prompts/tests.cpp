// The built-in tests (`x is name(args)`), found by name when a template
// compiles, and by `select` and its kin when they run.
#include <string>

#include <fmt/format.h>

#include "filters.hpp"

namespace tarnwick::prompts::internal {

namespace {

// Shared argument check, which each test runs before it looks at the value, so a wrong call fails
// the same way whatever the value is. Undefined arguments are refused here; the tested value
// itself is checked in apply_test.
void needs(const FilterCall& call, std::size_t count) {
  if (!call.keywords.empty()) call.context.fail("tests take no keyword arguments", call.offset);
  if (call.args.size() != count) call.context.fail(fmt::format("test `{}` takes {} argument(s)", call.name, count), call.offset);
  for (const Value& argument : call.args) require_defined(call.context, argument, call.offset);
}

// The comma operator runs the argument check first and discards its result, leaving the comparison
// as the return value.
bool test_defined(const FilterCall& call, const Value& value) { return needs(call, 0), value.kind != Kind::kUndefined; }
bool test_undefined(const FilterCall& call, const Value& value) { return needs(call, 0), value.kind == Kind::kUndefined; }
bool test_none(const FilterCall& call, const Value& value) { return needs(call, 0), value.kind == Kind::kNone; }
bool test_boolean(const FilterCall& call, const Value& value) { return needs(call, 0), value.kind == Kind::kBool; }
// The kind must be boolean, so the integer 1 is not `true` even though it is truthy.
bool test_true(const FilterCall& call, const Value& value) {
  return needs(call, 0), value.kind == Kind::kBool && value.boolean;
}
bool test_false(const FilterCall& call, const Value& value) {
  return needs(call, 0), value.kind == Kind::kBool && !value.boolean;
}
bool test_string(const FilterCall& call, const Value& value) { return needs(call, 0), value.kind == Kind::kString; }
bool test_number(const FilterCall& call, const Value& value) { return needs(call, 0), value.is_number(); }
bool test_integer(const FilterCall& call, const Value& value) { return needs(call, 0), value.kind == Kind::kInt; }
bool test_float(const FilterCall& call, const Value& value) { return needs(call, 0), value.kind == Kind::kFloat; }
bool test_mapping(const FilterCall& call, const Value& value) { return needs(call, 0), value.kind == Kind::kMap; }
// Strings and mappings count as iterable too, not just lists and ranges.
bool test_iterable(const FilterCall& call, const Value& value) {
  needs(call, 0);
  return value.kind == Kind::kString || value.kind == Kind::kList || value.kind == Kind::kMap ||
         value.kind == Kind::kRange;
}
bool test_callable(const FilterCall& call, const Value& value) {
  return needs(call, 0), value.kind == Kind::kMacro || value.kind == Kind::kCaller;
}

// Accepts booleans as 0 or 1, unlike the `integer` test, which holds for integers alone. Other
// kinds, floats included, fail the render instead of making the test false.
std::int64_t integer_of(const FilterCall& call, const Value& value) {
  if (value.kind != Kind::kInt && value.kind != Kind::kBool) {
    call.context.fail(fmt::format("test `{}` needs an integer, not {}", call.name, type_name(value)), call.offset);
  }
  return value.kind == Kind::kInt ? value.integer : value.boolean;
}

bool test_even(const FilterCall& call, const Value& value) { return needs(call, 0), integer_of(call, value) % 2 == 0; }
// Compared with zero rather than one, because the remainder takes the sign of the value: -3 % 2 is
// -1.
bool test_odd(const FilterCall& call, const Value& value) { return needs(call, 0), integer_of(call, value) % 2 != 0; }

bool test_divisibleby(const FilterCall& call, const Value& value) {
  needs(call, 1);
  const std::int64_t integer = integer_of(call, value);
  const std::int64_t divisor = integer_of(call, call.args[0]);
  // Must come before the remainder below, since dividing by zero is undefined behaviour.
  if (divisor == 0) call.context.fail("modulo by zero", call.offset);
  // Every integer is divisible by -1, and answering that early avoids the smallest 64-bit integer
  // % -1, which overflows. Otherwise the remainder decides: 10 by 5 leaves 0 and holds, 10 by 4
  // leaves 2 and does not.
  return divisor == -1 || integer % divisor == 0;
}

bool test_eq(const FilterCall& call, const Value& value) {
  return needs(call, 1), values_equal(call.context, value, call.args[0], call.offset);
}
bool test_ne(const FilterCall& call, const Value& value) {
  return needs(call, 1), !values_equal(call.context, value, call.args[0], call.offset);
}
bool test_lt(const FilterCall& call, const Value& value) {
  return needs(call, 1), compare_values(call.context, value, call.args[0], call.offset) < 0;
}
bool test_le(const FilterCall& call, const Value& value) {
  return needs(call, 1), compare_values(call.context, value, call.args[0], call.offset) <= 0;
}
bool test_gt(const FilterCall& call, const Value& value) {
  return needs(call, 1), compare_values(call.context, value, call.args[0], call.offset) > 0;
}
bool test_ge(const FilterCall& call, const Value& value) {
  return needs(call, 1), compare_values(call.context, value, call.args[0], call.offset) >= 0;
}
bool test_in(const FilterCall& call, const Value& value) {
  // The argument is the container and the tested value is the item looked for, so they are passed
  // in reverse.
  return needs(call, 1), contains(call.context, call.args[0], value, call.offset);
}

// Holds when the text is already in the wanted case and contains at least one character that has a
// case. "abc1" is lower, as its upper form "ABC1" differs; "123" and the empty string are neither
// lower nor upper, because both mappings leave them unchanged.
bool test_case(const FilterCall& call, const Value& value, bool lower) {
  needs(call, 0);
  if (value.kind != Kind::kString) return false;
  // Both mappings below read the whole text, so its length is charged before they run.
  call.context.charge(value.text.size() / 16, call.offset);
  const std::string mapped = lower ? lower_case(value.text) : upper_case(value.text);
  const std::string other = lower ? upper_case(value.text) : lower_case(value.text);
  return mapped == value.text && other != value.text;
}
bool test_lower(const FilterCall& call, const Value& value) { return test_case(call, value, true); }
bool test_upper(const FilterCall& call, const Value& value) { return test_case(call, value, false); }

// Several names share one function, so a change to test_eq also affects `==`, `eq` and `equalto`.
// The third field lets an undefined value reach the test; only `defined` and `undefined` set it,
// since they exist to ask that question.
constexpr Test kTests[] = {
    {"!=", test_ne},
    {"<", test_lt},
    {"<=", test_le},
    {"==", test_eq},
    {">", test_gt},
    {">=", test_ge},
    {"boolean", test_boolean},
    {"callable", test_callable},
    {"defined", test_defined, true},
    {"divisibleby", test_divisibleby},
    {"eq", test_eq},
    {"equalto", test_eq},
    {"even", test_even},
    {"false", test_false},
    {"float", test_float},
    {"ge", test_ge},
    {"greaterthan", test_gt},
    {"gt", test_gt},
    {"in", test_in},
    {"integer", test_integer},
    {"iterable", test_iterable},
    {"le", test_le},
    {"lessthan", test_lt},
    {"lower", test_lower},
    {"lt", test_lt},
    {"mapping", test_mapping},
    {"ne", test_ne},
    {"none", test_none},
    {"number", test_number},
    {"odd", test_odd},
    {"sequence", test_iterable},
    {"string", test_string},
    {"true", test_true},
    {"undefined", test_undefined, true},
    {"upper", test_upper},
};

}  // namespace

// Looks for an exact, case-sensitive match and returns null for an unknown name, which the caller
// must handle. The pointer refers to the static table, so it stays valid for the whole run.
const Test* find_test(std::string_view name) {
  for (const Test& test : kTests) {
    if (test.name == name) return &test;
  }
  return nullptr;
}

bool apply_test(const Test& test, const FilterCall& call, const Value& value) {
  // Undefined values are stopped here, so the tests without the flag can rely on a defined value
  // and need no check of their own.
  if (!test.takes_undefined) require_defined(call.context, value, call.offset);
  return test.apply(call, value);
}

}  // namespace tarnwick::prompts::internal
