// The built-in filters and tests, found by name through tables when a
// template compiles (the tree keeps the entry), and the helpers their files
// share. Each filter takes its arguments by position or by keyword, as the
// Jinja names them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value.hpp"

namespace tarnwick::prompts::internal {

// One application of a filter, test or method: its evaluated arguments
// (the last keywords.size() of them named) and the place of the use.
struct FilterCall {
  RenderContext& context;
  std::string_view name;
  const ValueList& args;
  const std::vector<std::string>& keywords;
  std::size_t offset;
};

struct Filter {
  std::string_view name;
  Value (*apply)(const FilterCall& call, const Value& value);
  bool takes_undefined = false;  // `default`: the value may be undefined
};

struct Test {
  std::string_view name;
  bool (*apply)(const FilterCall& call, const Value& value);
  bool takes_undefined = false;  // `defined`, `undefined`
};

// nullptr when there is no such filter or test.
const Filter* find_filter(std::string_view name);
const Test* find_test(std::string_view name);
std::span<const Filter> text_filters();
std::span<const Filter> encoding_filters();

// Python's printf-style `%` formatting (the `format` filter).
Value filter_format(const FilterCall& call, const Value& value);
std::span<const Filter> sequence_filters();

// Applies an entry found by name at render time (the filter and test names
// that `map`, `select` and their kin take as arguments).
Value apply_filter(const Filter& filter, const FilterCall& call, const Value& value);
bool apply_test(const Test& test, const FilterCall& call, const Value& value);

// Binds positional and keyword arguments to a filter's parameter names.
class Arguments {
 public:
  Arguments(const FilterCall& call, std::initializer_list<std::string_view> names);

  bool given(std::size_t index) const { return values_[index].has_value(); }
  bool has(std::size_t index) const { return values_[index].has_value() && values_[index]->kind != Kind::kNone; }
  const Value& get(std::size_t index) const { return *values_[index]; }
  bool flag(std::size_t index, bool fallback) const;
  std::int64_t integer(std::size_t index, std::int64_t fallback) const;
  std::string text(std::size_t index, std::string_view fallback) const;

 private:
  const FilterCall& call_;
  std::vector<std::string_view> names_;
  std::vector<std::optional<Value>> values_;
};

// The helpers every filter file uses: the value as text (as `string` makes
// it), a string result, and the check that no argument was given.
inline std::string text_of(const FilterCall& call, const Value& value) {
  return to_str(call.context, value, call.offset);
}
inline Value keep(std::string text) { return Value::of_string(std::move(text)); }
inline void no_arguments(const FilterCall& call) { const Arguments arguments(call, {}); }

// Unicode case mappings (ICU's full mappings, root locale).
std::string lower_case(std::string_view text);
std::string upper_case(std::string_view text);
// Python's title(), and capitalize() when only the first letter is raised.
std::string title_case(std::string_view text, bool only_first);
std::string capitalized(std::string_view text);
// Python's strip family: White_Space, or the given characters (code points).
std::string_view strip_text(std::string_view text, std::optional<std::string_view> chars, bool left, bool right);
// Python's str.replace, with the building bounded and charged.
std::string replace_text(RenderContext& context, std::string_view text, std::string_view old_text,
                         std::string_view new_text, std::int64_t count, std::size_t offset);
// Python's str.split and str.rsplit (white space runs when `separator` is absent).
ValueList split_text(RenderContext& context, const Value& text, std::optional<std::string_view> separator,
                     std::int64_t max_split, bool from_right, std::size_t offset);
// The value at a dotted attribute path ("user.name", "0.title"), as the
// attribute arguments of the filters name it.
Value attribute_path(RenderContext& context, const Value& item, const Value& path, std::size_t offset);

// Method calls on values: only the listed dict, string and list methods.
// nullopt when `object` has no method of that name.
std::optional<Value> call_method(const FilterCall& call, const Value& object);

}  // namespace tarnwick::prompts::internal
