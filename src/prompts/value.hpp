// The values a render computes with. Context data is borrowed, never copied:
// a string, array or object of the context JSON is seen through a pointer or
// view that stays valid for the render. Computed strings, lists and maps are
// immutable and shared (a `hold` keeps them alive), so copying a value never
// copies its contents; the limits on sizes and steps bound what a template
// can make the engine build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::prompts::internal {

using Json = nlohmann::json;

// kMacro and kCaller are callables of the render (a macro and the body of a
// call block); kNamespace is the one mutable value, a map that `set ns.x`
// writes to, owned by the render.
enum class Kind : std::uint8_t {
  kUndefined, kNone, kBool, kInt, kFloat, kString, kList, kMap, kRange, kLoop, kMacro, kCaller, kNamespace
};

// Why a value is undefined, for the error that using it raises.
enum class Missing : std::uint8_t { kVariable, kAttribute, kItem, kValue };

struct Value;
using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<std::string, Value>>;  // a dict literal's keys, in order

struct Range {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::int64_t step = 1;
  std::size_t size = 0;
  std::int64_t at(std::size_t index) const { return start + static_cast<std::int64_t>(index) * step; }
};

struct LoopState;
enum class BinaryOp : std::uint8_t;

struct Value {
  Kind kind = Kind::kUndefined;
  Missing missing = Missing::kValue;  // kUndefined only
  bool boolean = false;  // kBool; kList: a tuple, which prints as one
  std::int64_t integer = 0;  // kInt; kUndefined: the source offset of the use
  double number = 0;
  std::string_view text;  // kString; kUndefined: the missing name
  const Json* json = nullptr;  // a borrowed context array (kList) or object (kMap)
  const void* owned = nullptr;  // a ValueList, ValueMap (kMap, kNamespace), Range, LoopState, macro or caller
  std::shared_ptr<const void> hold;

  static Value of_kind(Kind kind) {
    Value value;
    value.kind = kind;
    return value;
  }
  static Value none() { return of_kind(Kind::kNone); }
  static Value of_bool(bool flag) {
    Value value = of_kind(Kind::kBool);
    value.boolean = flag;
    return value;
  }
  static Value of_int(std::int64_t integer_value) {
    Value value = of_kind(Kind::kInt);
    value.integer = integer_value;
    return value;
  }
  static Value of_float(double number_value) {
    Value value = of_kind(Kind::kFloat);
    value.number = number_value;
    return value;
  }
  // A view that outlives the render (the template's or the context's text).
  static Value of_view(std::string_view view) {
    Value value = of_kind(Kind::kString);
    value.text = view;
    return value;
  }
  static Value of_string(std::string string) {
    auto held = std::make_shared<const std::string>(std::move(string));
    Value value = of_view(*held);
    value.hold = std::move(held);
    return value;
  }
  static Value of_list(ValueList items) {
    auto held = std::make_shared<const ValueList>(std::move(items));
    Value value = of_kind(Kind::kList);
    value.owned = held.get();
    value.hold = std::move(held);
    return value;
  }
  static Value of_tuple(ValueList items) {
    Value value = of_list(std::move(items));
    value.boolean = true;
    return value;
  }
  static Value of_map(ValueMap entries) {
    auto held = std::make_shared<const ValueMap>(std::move(entries));
    Value value = of_kind(Kind::kMap);
    value.owned = held.get();
    value.hold = std::move(held);
    return value;
  }
  static Value of_owned(Kind kind, const void* owned_value, std::shared_ptr<const void> keep = nullptr) {
    Value value = of_kind(kind);
    value.owned = owned_value;
    value.hold = std::move(keep);
    return value;
  }
  static Value of_borrowed(Kind kind, const Json* json_value) {
    Value value = of_kind(kind);
    value.json = json_value;
    return value;
  }
  static Value undefined(Missing missing_kind, std::string_view name, std::size_t offset,
                         std::shared_ptr<const void> keep = nullptr) {
    Value value;
    value.missing = missing_kind;
    value.integer = static_cast<std::int64_t>(offset);
    value.text = name;
    value.hold = std::move(keep);
    return value;
  }
  // A context value, borrowed.
  static Value of_json(const Json& json);

  const ValueList& list() const { return *static_cast<const ValueList*>(owned); }
  const ValueMap& map() const { return *static_cast<const ValueMap*>(owned); }
  const Range& range() const { return *static_cast<const Range*>(owned); }
  const LoopState& loop() const { return *static_cast<const LoopState*>(owned); }
  bool is_number() const { return kind == Kind::kInt || kind == Kind::kFloat || kind == Kind::kBool; }
};

// A loop in progress. Shared by the `loop` values that point to it, which a
// template may keep past the loop (in a namespace, or a caller).
struct LoopState {
  ValueList items;
  std::size_t index = 0;  // zero-based
  std::size_t depth = 1;  // of a recursive loop's calls
  const void* recursive = nullptr;  // the loop statement, when `loop(...)` may recurse
};

// What a render needs from the code that evaluates filters and operators:
// errors placed in the source, and the work budget.
class RenderContext {
 public:
  RenderContext(std::string_view source, std::string_view name, std::size_t max_steps)
      : source_(source), name_(name), max_steps_(max_steps) {}
  [[noreturn]] void fail(std::string message, std::size_t offset) const;
  // Spends `units` of the render's work budget.
  void charge(std::size_t units, std::size_t offset);
  std::string_view source() const { return source_; }

 private:
  std::string_view source_;
  std::string_view name_;
  std::size_t max_steps_;
  std::size_t steps_ = 0;
};

// ---- shared helpers (value.cpp) ---------------------------------------------

std::string_view type_name(const Value& value);
// Python's str() of a value, appended to `out` (bounded by kMaxOutputBytes).
void append_str(RenderContext& context, std::string& out, const Value& value, std::size_t offset,
                std::size_t depth = 0);
std::string to_str(RenderContext& context, const Value& value, std::size_t offset);
// Python's repr() of a float.
void append_float(std::string& out, double value);
bool is_truthy(RenderContext& context, const Value& value, std::size_t offset);
bool values_equal(RenderContext& context, const Value& left, const Value& right, std::size_t offset,
                  std::size_t depth = 0);
// -1, 0 or 1; fails for values that do not order.
int compare_values(RenderContext& context, const Value& left, const Value& right, std::size_t offset,
                   std::size_t depth = 0);
// The items of a list, a string (characters), a map (keys) or a range.
ValueList sequence_items(RenderContext& context, const Value& value, std::size_t offset);
std::size_t length_of(RenderContext& context, const Value& value, std::size_t offset);
// obj.name / obj[key] with strict undefined for what is missing.
Value get_attribute(RenderContext& context, const Value& object, std::string_view name, std::size_t offset,
                    std::shared_ptr<const void> name_hold = nullptr);
Value get_item(RenderContext& context, const Value& object, const Value& key, std::size_t offset);
bool contains(RenderContext& context, const Value& container, const Value& item, std::size_t offset);
// Fails with "undefined ..." when the value is undefined.
void require_defined(const RenderContext& context, const Value& value, std::size_t offset);
[[noreturn]] void fail_undefined(const RenderContext& context, const Value& value, std::size_t offset);
void check_string_size(const RenderContext& context, std::size_t size, std::size_t offset);
void check_list_size(const RenderContext& context, std::size_t size, std::size_t offset);

// The number a numeric value (int, float or bool) stands for (operators.cpp).
double as_double(const Value& value);

// left op right for the arithmetic, `~`, and repetition operators (operators.cpp).
Value apply_binary(RenderContext& context, BinaryOp op, const Value& left, const Value& right, std::size_t offset);

// The [key, value] pairs of a map, in its order.
ValueList map_pairs(RenderContext& context, const Value& map, std::size_t offset);

}  // namespace tarnwick::prompts::internal
