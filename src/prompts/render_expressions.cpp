// Expression evaluation: names, literals, operators, comparisons and
// slices. Every expression evaluated and every element an operation touches
// is charged to the render's budget.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "filters.hpp"
#include "renderer.hpp"
#include "tarnwick/text/boundaries.hpp"

namespace tarnwick::prompts::internal {

// A macro body sees its own bindings (above barrier_) and the top level,
// never the bindings of the code that called it.
Value Renderer::lookup(const Expr& expr) const {
  const std::string_view name = expr.text;
  // The newest binding is tried first, so an inner scope shadows an outer one. The test runs
  // before the decrement, so barrier_ itself is included: with 6 bindings and barrier_ 4, indexes
  // 5 and 4 are searched.
  for (std::size_t index = bindings_.size(); index-- > barrier_;) {
    if (bindings_[index].first == name) return bindings_[index].second;
  }
  if (barrier_ > 0) {
    // The top level ends where the second frame starts, or at the end of the list when there is no
    // second frame. With frames_[1] at 5 and barrier_ at 8, only bindings 0 to 4 are searched, and
    // 5 to 7 stay hidden because they belong to the calling code. The cap at barrier_ keeps out
    // bindings the first loop has already tried.
    const std::size_t top_end = std::min(frames_.size() > 1 ? frames_[1] : bindings_.size(), barrier_);
    for (std::size_t index = top_end; index-- > 0;) {
      if (bindings_[index].first == name) return bindings_[index].second;
    }
  }
  if (context_.is_object()) {
    const auto found = context_.find(name);
    if (found != context_.end()) return Value::of_json(*found);
  }
  // An unknown name is not an error here. The result carries the name and its offset, and
  // require_defined or a later operation decides whether to fail, which is what lets `x is
  // defined` work.
  return Value::undefined(Missing::kVariable, name, expr.offset);
}

// Evaluates the children from `first` on, left to right. `first` must not exceed the number of
// children, because the unsigned subtraction in the reserve would wrap around.
ValueList Renderer::eval_all(const Expr& expr, std::size_t first) {
  ValueList values;
  values.reserve(expr.children.size() - first);
  for (std::size_t index = first; index < expr.children.size(); ++index) values.push_back(eval(*expr.children[index]));
  return values;
}

// Recursive dispatcher for the whole expression tree. The budget and the stack depth are checked
// on entry to every node, before any child is evaluated, so a costly or deep tree stops at the
// node that crosses a limit.
Value Renderer::eval(const Expr& expr) {
  charge(1, expr.offset);
  check_stack(expr.offset);
  switch (expr.kind) {
    case ExprKind::kString: return Value::of_view(expr.text);
    case ExprKind::kInteger: return Value::of_int(expr.integer);
    case ExprKind::kFloat: return Value::of_float(expr.number);
    case ExprKind::kBool: return Value::of_bool(expr.integer != 0);
    case ExprKind::kNone: return Value::none();
    case ExprKind::kName: return lookup(expr);
    case ExprKind::kAttribute: return get_attribute(*this, eval(*expr.children[0]), expr.text, expr.offset);
    case ExprKind::kItem: return get_item(*this, eval(*expr.children[0]), eval(*expr.children[1]), expr.offset);
    case ExprKind::kSlice: return eval_slice(expr);
    case ExprKind::kCall: return eval_call(expr);
    case ExprKind::kFilter: {
      // The filtered value is evaluated before the arguments, so when both would fail, the error
      // reported is the one from the value.
      const Value value = eval(*expr.children[0]);
      const ValueList args = eval_all(expr, 1);
      return apply_filter(*expr.filter, FilterCall{*this, expr.text, args, expr.keywords, expr.offset}, value);
    }
    case ExprKind::kTest: {
      const Value value = eval(*expr.children[0]);
      const ValueList args = eval_all(expr, 1);
      const bool result = apply_test(*expr.test, FilterCall{*this, expr.text, args, expr.keywords, expr.offset}, value);
      // A non-zero integer on a test node marks the negated form, so the inversion happens here
      // and the test functions need not know about it.
      return Value::of_bool(expr.integer != 0 ? !result : result);
    }
    case ExprKind::kCaptured: return captured_;
    case ExprKind::kList:
    case ExprKind::kTuple: {
      // The size is checked before any element is evaluated, so an oversized literal fails without
      // doing that work.
      check_list_size(*this, expr.children.size(), expr.offset);
      Value list = Value::of_list(eval_all(expr, 0));
      // Lists and tuples share one kind of value; the otherwise unused boolean field tells them
      // apart.
      list.boolean = expr.kind == ExprKind::kTuple;
      return list;
    }
    case ExprKind::kDict: {
      ValueMap entries;
      // Children alternate between key and value, so the pair at index 2 is children 2 and 3.
      for (std::size_t index = 0; index + 1 < expr.children.size(); index += 2) {
        const Value key = eval(*expr.children[index]);
        require_defined(*this, key, expr.children[index]->offset);
        // Keys are stored as strings, so two keys with the same string form land in the same
        // entry.
        std::string name = to_str(*this, key, expr.children[index]->offset);
        Value value = eval(*expr.children[index + 1]);
        bool replaced = false;
        // A repeated key keeps its first position but takes the last value: {"a": 1, "b": 2, "a":
        // 3} gives a = 3, then b = 2.
        for (auto& [existing, slot] : entries) {
          if (existing == name) {
            slot = value;
            replaced = true;
          }
        }
        if (!replaced) entries.emplace_back(std::move(name), std::move(value));
      }
      return Value::of_map(std::move(entries));
    }
    case ExprKind::kNot: return Value::of_bool(!is_truthy(*this, eval(*expr.children[0]), expr.offset));
    case ExprKind::kNegate:
    case ExprKind::kPlus: {
      const Value value = eval(*expr.children[0]);
      require_defined(*this, value, expr.offset);
      const bool negate = expr.kind == ExprKind::kNegate;
      if (value.kind == Kind::kInt || value.kind == Kind::kBool) {
        // A boolean counts as 0 or 1, so negating true gives the integer -1.
        const std::int64_t integer = value.kind == Kind::kInt ? value.integer : value.boolean;
        if (!negate) return Value::of_int(integer);
        // The smallest 64-bit integer has no positive counterpart, and negating it would be
        // undefined behaviour.
        if (integer == INT64_MIN) fail("integer overflow", expr.offset);
        return Value::of_int(-integer);
      }
      if (value.kind == Kind::kFloat) return Value::of_float(negate ? -value.number : value.number);
      fail(fmt::format("bad operand for unary {}: {}", negate ? '-' : '+', type_name(value)), expr.offset);
    }
    case ExprKind::kBinary: return eval_binary(expr);
    case ExprKind::kAnd: {
      // `and` and `or` yield one of their operands, not a boolean, and leave the right one
      // unevaluated when the left decides: "" or "x" gives "x".
      Value left = eval(*expr.children[0]);
      if (!is_truthy(*this, left, expr.offset)) return left;
      return eval(*expr.children[1]);
    }
    case ExprKind::kOr: {
      Value left = eval(*expr.children[0]);
      if (is_truthy(*this, left, expr.offset)) return left;
      return eval(*expr.children[1]);
    }
    case ExprKind::kCompare: return eval_compare(expr);
    case ExprKind::kCondition: {
      // Child 1 is the condition, child 0 the result when it holds and child 2 the optional else.
      // Only the chosen branch is evaluated, so the other may hold names that are undefined.
      if (is_truthy(*this, eval(*expr.children[1]), expr.children[1]->offset)) return eval(*expr.children[0]);
      if (expr.children.size() > 2) return eval(*expr.children[2]);
      // As in Jinja, a missing else gives a lenient empty value whatever
      // the strictness of undefined names.
      return Value::of_view("");
    }
  }
  return Value::none();
}

// Evaluates a chain such as 1 < 3 < 2 link by link: 1 < 3 holds, 3 becomes the left side, and 3 <
// 2 makes the whole chain false.
Value Renderer::eval_compare(const Expr& expr) {
  Value left = eval(*expr.children[0]);
  for (std::size_t index = 0; index < expr.compare_ops.size(); ++index) {
    Value right = eval(*expr.children[index + 1]);
    const std::size_t offset = expr.children[index + 1]->offset;
    bool holds = false;
    switch (expr.compare_ops[index]) {
      case CompareOp::kEqual: holds = values_equal(*this, left, right, offset); break;
      case CompareOp::kNotEqual: holds = !values_equal(*this, left, right, offset); break;
      case CompareOp::kLess: holds = compare_values(*this, left, right, offset) < 0; break;
      case CompareOp::kLessEqual: holds = compare_values(*this, left, right, offset) <= 0; break;
      case CompareOp::kGreater: holds = compare_values(*this, left, right, offset) > 0; break;
      case CompareOp::kGreaterEqual: holds = compare_values(*this, left, right, offset) >= 0; break;
      // contains takes the container first, so the operands are swapped compared with the other
      // cases.
      case CompareOp::kIn: holds = contains(*this, right, left, offset); break;
      case CompareOp::kNotIn: holds = !contains(*this, right, left, offset); break;
    }
    // The first link that fails ends the chain, and the operands after it are never evaluated.
    if (!holds) return Value::of_bool(false);
    // The right operand is carried over instead of evaluated again, so a middle operand is charged
    // once.
    left = std::move(right);
  }
  return Value::of_bool(true);
}

Value Renderer::eval_binary(const Expr& expr) {
  const Value left = eval(*expr.children[0]);
  const Value right = eval(*expr.children[1]);
  // Both operands are evaluated before either is checked, and each check points at its own
  // operand's offset.
  require_defined(*this, left, expr.children[0]->offset);
  require_defined(*this, right, expr.children[1]->offset);
  return apply_binary(*this, expr.op, left, right, expr.offset);
}

Value Renderer::eval_slice(const Expr& expr) {
  const Value object = eval(*expr.children[0]);
  require_defined(*this, object, expr.offset);
  // Holds start, stop and step in that order. An entry left empty means the bound was none, and
  // its default depends on the sign of the step.
  std::optional<std::int64_t> bounds[3];
  for (std::size_t index = 0; index < 3; ++index) {
    const Value bound = eval(*expr.children[index + 1]);
    require_defined(*this, bound, expr.children[index + 1]->offset);
    if (bound.kind == Kind::kNone) continue;
    if (bound.kind != Kind::kInt && bound.kind != Kind::kBool) {
      fail(fmt::format("slice bounds must be integers, not {}", type_name(bound)), expr.offset);
    }
    bounds[index] = bound.kind == Kind::kInt ? bound.integer : bound.boolean;
  }
  if (object.kind != Kind::kString && object.kind != Kind::kList && object.kind != Kind::kRange) {
    fail(fmt::format("{} cannot be sliced", type_name(object)), expr.offset);
  }
  const std::int64_t step = bounds[2].value_or(1);
  if (step == 0) fail("slice step must not be zero", expr.offset);
  // Strings branch off before sequence_items, which would otherwise build a value for each
  // character.
  if (object.kind == Kind::kString) return slice_string(object.text, bounds, step, expr.offset);
  const ValueList items = sequence_items(*this, object, expr.offset);
  const auto [start, stop] = slice_bounds(bounds, step, static_cast<std::int64_t>(items.size()));
  ValueList picked;
  for (std::int64_t index = start; step > 0 ? index < stop : index > stop;) {
    picked.push_back(items[static_cast<std::size_t>(index)]);
    // A huge step could overflow the index, which is undefined for signed integers. An overflowing
    // index would lie past the end anyway, so the loop just stops.
    if (__builtin_add_overflow(index, step, &index)) break;
  }
  return Value::of_list(std::move(picked));
}

// Python's clamping of slice bounds to a sequence of `size`.
std::pair<std::int64_t, std::int64_t> Renderer::slice_bounds(const std::optional<std::int64_t> (&bounds)[3],
                                                          std::int64_t step, std::int64_t size) {
  // A missing bound returns its fallback untouched, because the fallback -1 means "before the
  // first item" while a written -1 means the last one. For size 5, [::-1] runs from 4 down to 0,
  // but [:-1:-1] stops at 4 and is empty.
  auto clamp = [&](std::optional<std::int64_t> bound, std::int64_t fallback) {
    if (!bound) return fallback;
    std::int64_t value = *bound < 0 ? *bound + size : *bound;
    if (step > 0) return std::clamp<std::int64_t>(value, 0, size);
    // Going backwards the valid range shifts down by one: -1 lets the loop include item 0, and
    // size - 1 is the last item it may start from.
    return std::clamp<std::int64_t>(value, -1, size - 1);
  };
  return {clamp(bounds[0], step > 0 ? 0 : size - 1), clamp(bounds[1], step > 0 ? size : -1)};
}

// A slice of a string, by characters, cut in place: ASCII text by bytes,
// other text through the offsets of its characters (never a list of values).
Value Renderer::slice_string(std::string_view text, const std::optional<std::int64_t> (&bounds)[3], std::int64_t step,
                   std::size_t offset) {
  // The scan reads the whole text even for a short slice, so the charge follows the length of the
  // text, one step per 16 bytes.
  charge(text.size() / 16, offset);
  const bool is_ascii = text::is_ascii(text);
  std::vector<std::uint32_t> starts;
  if (!is_ascii) {
    starts.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
      // Each byte that does not continue a character starts one. "né" is three bytes with starts 0
      // and 1, so its size is 2.
      if (!text::is_continuation_byte(text[index])) starts.push_back(static_cast<std::uint32_t>(index));
    }
  }
  const auto size = static_cast<std::int64_t>(is_ascii ? text.size() : starts.size());
  auto character = [&](std::int64_t index) {
    if (is_ascii) return text.substr(static_cast<std::size_t>(index), 1);
    const std::size_t begin = starts[static_cast<std::size_t>(index)];
    // A character ends where the next one starts, and the last one ends with the text.
    const std::size_t end = static_cast<std::size_t>(index) + 1 < starts.size() ? starts[static_cast<std::size_t>(index) + 1]
                                                                                : text.size();
    return text.substr(begin, end - begin);
  };
  const auto [start, stop] = slice_bounds(bounds, step, size);
  std::string out;
  for (std::int64_t index = start; step > 0 ? index < stop : index > stop;) {
    out += character(index);
    if (__builtin_add_overflow(index, step, &index)) break;
  }
  return Value::of_string(std::move(out));
}

}  // namespace tarnwick::prompts::internal
