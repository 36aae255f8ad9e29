// Calls in templates: macros, a call block's `caller`, a recursive loop's
// `loop(items)`, methods of values and the global functions every template
// has.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "filters.hpp"
#include "renderer.hpp"

namespace tarnwick::prompts::internal {

// Finds out what is called, in a fixed order: a bound name, then a global function; for an
// attribute, `loop.cycle`, then a built-in method, then the attribute's value. What remains must
// be a recursive loop, a macro or a caller.
Value Renderer::eval_call(const Expr& expr) {
  const Expr& callee = *expr.children[0];
  Value caller;
  // Taken and cleared before any argument is evaluated, so that call blocks run by macros in the
  // arguments can set their own pending caller without disturbing this one.
  if (pending_call_ == &expr) {
    caller = std::move(pending_caller_);
    pending_caller_ = Value();
    pending_call_ = nullptr;
  }
  Value function;
  if (callee.kind == ExprKind::kName) {
    function = lookup(callee);
    // Globals are tried only for names that are not bound, so a template can define its own
    // `range`. If neither exists, require_defined below reports the name.
    if (function.kind == Kind::kUndefined) {
      if (auto result = call_global(callee.text, expr)) return *result;
    }
  } else if (callee.kind == ExprKind::kAttribute) {
    const Value object = eval(*callee.children[0]);
    require_defined(*this, object, callee.children[0]->offset);
    if (object.kind == Kind::kLoop && callee.text == "cycle") {
      // children[0] is the callee, so arguments start at index 1. eval_all gives the positional
      // values first and the keyword values after them, as the index arithmetic in call_macro
      // relies on.
      ValueList args = eval_all(expr, 1);
      if (args.empty()) fail("loop.cycle() needs at least one value", expr.offset);
      // The index wraps around: with two values, index 2 gives 2 % 2 = 0, the first again.
      return args[object.loop().index % args.size()];
    }
    if (object.kind == Kind::kString || object.kind == Kind::kList || object.kind == Kind::kMap ||
        object.kind == Kind::kRange) {
      const ValueList args = eval_all(expr, 1);
      // An empty result means there is no such method, and the name is then read as an attribute
      // whose value must itself be callable.
      if (auto result = call_method(FilterCall{*this, callee.text, args, expr.keywords, expr.offset}, object)) {
        return *result;
      }
    }
    function = get_attribute(*this, object, callee.text, callee.offset);
  } else {
    function = eval(callee);
  }
  require_defined(*this, function, callee.offset);
  // A loop not marked `recursive` has a null pointer here and ends at "is not callable".
  if (function.kind == Kind::kLoop && function.loop().recursive != nullptr) {
    const ValueList args = eval_all(expr, 1);
    if (args.size() != 1 || !expr.keywords.empty()) fail("loop() takes the items to loop over", expr.offset);
    if (call_depth_ >= kMaxCallDepth) fail(fmt::format("macro calls nested deeper than {}", kMaxCallDepth), expr.offset);
    ++call_depth_;
    // render_loop writes to the shared buffer, so its text is cut off the end and returned as a
    // value, in the same way as capture(). The depth counter is shared with macros, so a mix of
    // both is bounded too.
    const std::size_t start = out_.size();
    render_loop(*static_cast<const Stmt*>(function.loop().recursive), args[0], function.loop().depth + 1);
    std::string text = out_.substr(start);
    out_.resize(start);
    --call_depth_;
    return Value::of_string(std::move(text));
  }
  if (function.kind == Kind::kMacro || function.kind == Kind::kCaller) {
    const ValueList args = eval_all(expr, 1);
    return call_macro(function, args, expr.keywords, expr.offset, std::move(caller));
  }
  fail(fmt::format("{} is not callable", type_name(function)), expr.offset);
}

// The functions every template has: range, namespace, dict and
// raise_exception (which chat templates call to refuse their input).
std::optional<Value> Renderer::call_global(std::string_view name, const Expr& expr) {
  if (name == "range") {
    if (!expr.keywords.empty()) fail("range() takes no keyword arguments", expr.offset);
    return make_range(eval_all(expr, 1), expr.offset);
  }
  if (name == "raise_exception") {
    const ValueList args = eval_all(expr, 1);
    if (args.size() != 1 || !expr.keywords.empty()) fail("raise_exception() takes one message", expr.offset);
    fail(to_str(*this, args[0], expr.offset), expr.offset);
  }
  if (name == "namespace" || name == "dict") {
    const ValueList args = eval_all(expr, 1);
    // Keyword values sit at the end of args. For `namespace(d, a=1)` there are 2 values and 1
    // keyword, so 1 is positional and the value of a is args[1].
    const std::size_t positional = args.size() - expr.keywords.size();
    if (positional > (name == "namespace" ? 1 : 0)) fail(fmt::format("{}() takes keyword arguments", name), expr.offset);
    ValueMap entries;
    // A repeated key overwrites the value but keeps its place in the order. Keywords are put after
    // the mapping's pairs, so `namespace(d, a=1)` gives a the value 1 even if d has an a.
    auto put = [&](std::string key, const Value& value) {
      require_defined(*this, value, expr.offset);
      for (auto& [existing, slot] : entries) {
        if (existing == key) {
          slot = value;
          return;
        }
      }
      entries.emplace_back(std::move(key), value);
    };
    if (positional == 1) {
      if (args[0].kind != Kind::kMap) fail("namespace() takes a mapping", expr.offset);
      for (const Value& pair : map_pairs(*this, args[0], expr.offset)) put(std::string(pair.list()[0].text), pair.list()[1]);
    }
    for (std::size_t index = 0; index < expr.keywords.size(); ++index) put(expr.keywords[index], args[positional + index]);
    if (name == "dict") return Value::of_map(std::move(entries));
    if (namespaces_.size() >= kMaxNamespaces) fail(fmt::format("more than {} namespaces", kMaxNamespaces), expr.offset);
    // The value holds a bare pointer to this entry, so namespaces_ must not move its elements when
    // it grows. A dict, by contrast, is returned as a map value and takes no entry here.
    namespaces_.push_back(std::move(entries));
    return Value::of_owned(Kind::kNamespace, &namespaces_.back());
  }
  return std::nullopt;
}

// Runs a macro (or a call block's body, as `caller`) with its arguments
// bound, and gives its output as a string.
Value Renderer::call_macro(const Value& function, const ValueList& args, const std::vector<std::string>& keywords,
                 std::size_t offset, Value caller) {
  if (call_depth_ >= kMaxCallDepth) fail(fmt::format("macro calls nested deeper than {}", kMaxCallDepth), offset);
  const bool is_caller = function.kind == Kind::kCaller;
  const auto* state = is_caller ? static_cast<const CallerState*>(function.owned) : nullptr;
  const Stmt& callable = is_caller ? *state->block : *static_cast<const Stmt*>(function.owned);
  const std::string_view name = is_caller ? std::string_view("caller") : std::string_view(callable.name);
  // A call block's parameter defaults follow its call expression.
  const std::size_t first_default = is_caller ? 1 : 0;
  ++call_depth_;
  const std::size_t saved_barrier = barrier_;
  push_scope();
  // Marks where the bindings of this call begin. The old value is put back at the end, because
  // calls nest.
  barrier_ = frames_.back();
  // The bindings saved at the call block are copied in, so the body sees the variables from where
  // it was written. What it sets goes into this copy and is dropped with the scope, so each
  // `caller()` starts from the same state.
  if (is_caller) bindings_.insert(bindings_.end(), state->scope.begin(), state->scope.end());
  const std::vector<std::string>& parameters = callable.targets;
  const std::size_t positional = args.size() - keywords.size();
  const bool lenient = is_caller;
  if (positional > parameters.size() && (callable.uses & kUsesVarargs) == 0 && !lenient) {
    fail(fmt::format("macro '{}' takes not more than {} argument(s)", name, parameters.size()), offset);
  }
  for (std::size_t index = 0; index < parameters.size(); ++index) {
    std::optional<Value> bound;
    if (index < positional) bound = args[index];
    for (std::size_t keyword = 0; keyword < keywords.size(); ++keyword) {
      if (keywords[keyword] != parameters[index]) continue;
      // Catches both `m(1, a=2)`, where a was already given by position, and the same keyword
      // given twice.
      if (bound) fail(fmt::format("macro '{}' got multiple values for argument '{}'", name, parameters[index]), offset);
      bound = args[positional + keyword];
    }
    if (!bound) {
      const Expr* fallback = callable.exprs.size() > first_default + index ? callable.exprs[first_default + index] : nullptr;
      // Defaults are evaluated anew on each call, after the earlier parameters were bound, so
      // `m(a, b=a)` can use a. A parameter with neither argument nor default becomes an undefined
      // value that carries its name, and the call goes on.
      bound = fallback != nullptr ? eval(*fallback) : Value::undefined(Missing::kVariable, parameters[index], offset);
    }
    bindings_.emplace_back(parameters[index], std::move(*bound));
  }
  // The positional arguments beyond the parameters. With 2 parameters and 4 arguments these are
  // indexes 2 and 3; with 1 argument, min() makes both ends 1 and the list is empty.
  ValueList extra(args.begin() + static_cast<std::ptrdiff_t>(std::min(positional, parameters.size())),
                  args.begin() + static_cast<std::ptrdiff_t>(positional));
  ValueMap named;
  for (std::size_t keyword = 0; keyword < keywords.size(); ++keyword) {
    // Keywords that name a parameter were bound above; the rest belong in `kwargs`.
    if (std::find(parameters.begin(), parameters.end(), keywords[keyword]) != parameters.end()) continue;
    if ((callable.uses & kUsesKwargs) == 0 && !lenient) {
      fail(fmt::format("macro '{}' takes no keyword argument '{}'", name, keywords[keyword]), offset);
    }
    named.emplace_back(keywords[keyword], args[positional + keyword]);
  }
  // The two names are bound only if the parser saw the body use them.
  if ((callable.uses & kUsesVarargs) != 0) bindings_.emplace_back("varargs", Value::of_list(std::move(extra)));
  if ((callable.uses & kUsesKwargs) != 0) bindings_.emplace_back("kwargs", Value::of_map(std::move(named)));
  if (caller.kind != Kind::kUndefined) {
    // A macro that never mentions `caller` cannot be used in a call block, since the block's body
    // would silently vanish.
    if ((callable.uses & kUsesCaller) == 0 && !lenient) {
      fail(fmt::format("macro '{}' takes no keyword argument 'caller'", name), offset);
    }
    bindings_.emplace_back("caller", std::move(caller));
  }
  // Has to run before pop_scope, as the body still needs the bindings. The steps after it undo the
  // setup, so the caller finds its scope, barrier and depth unchanged.
  Value result = capture(callable.bodies[0]);
  pop_scope();
  barrier_ = saved_barrier;
  --call_depth_;
  return result;
}

Value Renderer::make_range(const ValueList& args, std::size_t offset) {
  if (args.empty() || args.size() > 3) fail("range() takes 1 to 3 integer arguments", offset);
  // The defaults are start 0 and step 1. A single argument is the stop, so it goes to index 1. The
  // size check above keeps the index within the three slots.
  std::int64_t bounds[3] = {0, 0, 1};
  for (std::size_t index = 0; index < args.size(); ++index) {
    require_defined(*this, args[index], offset);
    if (args[index].kind != Kind::kInt && args[index].kind != Kind::kBool) {
      fail(fmt::format("range() needs integers, not {}", type_name(args[index])), offset);
    }
    const std::int64_t value = args[index].kind == Kind::kInt ? args[index].integer : args[index].boolean;
    bounds[args.size() == 1 ? 1 : index] = value;
  }
  auto range = std::make_shared<Range>();
  range->start = bounds[0];
  range->stop = bounds[1];
  range->step = bounds[2];
  if (range->step == 0) fail("range() step must not be zero", offset);
  // Counted in long double: the span of two 64-bit bounds does not fit 64 bits.
  const long double span = static_cast<long double>(range->stop) - static_cast<long double>(range->start);
  // Rounded up, since a partial last step still yields an item: range(5, 0, -2) has -5 / -2 = 2.5,
  // so 3 items: 5, 3 and 1. A step that leads away from the stop gives a count of zero or less,
  // and so an empty range.
  const long double count = std::ceil(span / static_cast<long double>(range->step));
  // Tested before the cast below, so the count is known to be small enough to convert. The range
  // stores its bounds and size, not its items.
  if (count > static_cast<long double>(max_iterations_)) {
    fail(fmt::format("range() of more than {} items", max_iterations_), offset);
  }
  range->size = count > 0 ? static_cast<std::size_t>(count) : 0;
  const Range* view = range.get();
  return Value::of_owned(Kind::kRange, view, std::move(range));
}

}  // namespace tarnwick::prompts::internal
