// The renderer: walks the tree once with a stack of scopes (the context
// object at the bottom, one scope per loop iteration above it), writing into
// one output string. Every loop iteration and every element an operation
// touches is charged to the render's budget.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ast.hpp"
#include "filters.hpp"
#include "value.hpp"
#include "tarnwick/text/boundaries.hpp"

namespace tarnwick::prompts::internal {

namespace {

// Macro and caller calls in progress at once; recursion deeper than this
// fails rather than exhausting the stack.
constexpr std::size_t kMaxCallDepth = 100;
// The stack a render may use below where it started. Nesting is bounded at
// compile time, but macros multiply it at run time (each call renders its
// whole body again), so the render measures its own stack instead of
// counting frames whose size depends on the build.
constexpr std::uintptr_t kMaxStackBytes = std::uintptr_t{512} << 10;
// Namespaces are the one thing a render allocates per call that it keeps
// until the end, so their number is bounded too.
constexpr std::size_t kMaxNamespaces = 10'000;

// The body of a call block as the macro's `caller`: the block and the
// bindings it saw where it was called.
struct CallerState {
  const Stmt* block = nullptr;
  std::vector<std::pair<std::string_view, Value>> scope;
};

class Renderer final : public RenderContext {
 public:
  using RenderContext::charge;
  using RenderContext::fail;

 public:
  Renderer(const Template::Compiled& compiled, const Json& context, const RenderLimits& limits)
      : RenderContext(compiled.source, compiled.name, limits.max_steps),
        compiled_(compiled),
        context_(context),
        max_iterations_(limits.max_loop_iterations),
        stack_base_(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))) {
    frames_.push_back(0);
  }

  std::string run() {
    out_.reserve(compiled_.source.size() + 64);
    render_body(compiled_.body);
    return std::move(out_);
  }

 private:
  void check_output(std::size_t offset) const {
    if (out_.size() > kMaxOutputBytes) fail(fmt::format("output longer than {} bytes", kMaxOutputBytes), offset);
  }

  void render_body(const Body& body) {
    for (const auto& stmt : body) render_stmt(*stmt);
  }

  void check_stack(std::size_t offset) const {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here < stack_base_ && stack_base_ - here > kMaxStackBytes) fail("template nested too deeply to render", offset);
  }

  void render_stmt(const Stmt& stmt) {
    check_stack(stmt.offset);
    switch (stmt.kind) {
      case StmtKind::kText:
        out_ += stmt.view;
        check_output(stmt.offset);
        return;
      case StmtKind::kOutput: {
        const Expr& expr = *stmt.exprs[0];
        append_output(eval(expr), expr.offset);
        return;
      }
      case StmtKind::kIf:
        for (std::size_t branch = 0; branch < stmt.exprs.size(); ++branch) {
          if (is_truthy(*this, eval(*stmt.exprs[branch]), stmt.exprs[branch]->offset)) {
            render_body(stmt.bodies[branch]);
            return;
          }
        }
        if (stmt.bodies.size() > stmt.exprs.size()) render_body(stmt.bodies.back());
        return;
      case StmtKind::kFor: render_for(stmt); return;
      case StmtKind::kSet: render_set(stmt); return;
      case StmtKind::kMacro: bind(stmt.name, Value::of_owned(Kind::kMacro, &stmt)); return;
      case StmtKind::kCallBlock: {
        auto state = std::make_shared<CallerState>();
        state->block = &stmt;
        state->scope.assign(bindings_.begin() + static_cast<std::ptrdiff_t>(barrier_), bindings_.end());
        charge(state->scope.size(), stmt.offset);
        const CallerState* view = state.get();
        pending_caller_ = Value::of_owned(Kind::kCaller, view, std::move(state));
        pending_call_ = stmt.exprs[0];
        const Value result = eval(*stmt.exprs[0]);
        append_output(result, stmt.exprs[0]->offset);
        return;
      }
      case StmtKind::kFilterBlock: {
        const Value body = capture(stmt.bodies[0]);
        const Value saved = std::exchange(captured_, body);
        const Value result = eval(*stmt.exprs[0]);
        captured_ = saved;
        append_output(result, stmt.exprs[0]->offset);
        return;
      }
    }
  }

  void append_output(const Value& value, std::size_t offset) {
    if (value.kind == Kind::kString) {
      if (out_.size() + value.text.size() > kMaxOutputBytes) {
        fail(fmt::format("output longer than {} bytes", kMaxOutputBytes), offset);
      }
      out_ += value.text;
      return;
    }
    append_str(*this, out_, value, offset);
    check_output(offset);
  }

  // Renders a body into a string of its own. The text is written at the end
  // of the one output buffer and cut off again, so that output nested in
  // macros and blocks counts against the one output limit.
  Value capture(const Body& body) {
    const std::size_t start = out_.size();
    render_body(body);
    std::string text = out_.substr(start);
    out_.resize(start);
    charge(text.size() / 16, 0);
    return Value::of_string(std::move(text));
  }

  void render_set(const Stmt& stmt) {
    if (!stmt.bodies.empty()) {
      assign(stmt.targets, capture(stmt.bodies[0]), stmt.offset);
      return;
    }
    const Value value = eval(*stmt.exprs[0]);
    if (stmt.name.empty()) {
      assign(stmt.targets, value, stmt.exprs[0]->offset);
      return;
    }
    Expr target;
    target.text = stmt.targets[0];
    target.offset = stmt.offset;
    const Value object = lookup(target);
    require_defined(*this, object, stmt.offset);
    if (object.kind != Kind::kNamespace) fail("cannot assign attribute on non-namespace object", stmt.offset);
    auto& entries = *const_cast<ValueMap*>(static_cast<const ValueMap*>(object.owned));
    for (auto& [key, slot] : entries) {
      if (key == stmt.name) {
        slot = value;
        return;
      }
    }
    check_list_size(*this, entries.size() + 1, stmt.offset);
    entries.emplace_back(stmt.name, value);
  }

  // Scopes are one flat list of bindings; frames_ holds where each scope
  // (the top level, then one per loop iteration) starts, so entering and
  // leaving an iteration allocates nothing once the list has grown.
  void push_scope() { frames_.push_back(bindings_.size()); }
  void pop_scope() {
    bindings_.resize(frames_.back());
    frames_.pop_back();
  }

  // Binds in the innermost scope, replacing a binding of the same name there.
  void bind(std::string_view name, Value bound) {
    for (std::size_t index = frames_.back(); index < bindings_.size(); ++index) {
      if (bindings_[index].first == name) {
        bindings_[index].second = std::move(bound);
        return;
      }
    }
    bindings_.emplace_back(name, std::move(bound));
  }

  void assign(const std::vector<std::string>& targets, const Value& value, std::size_t offset) {
    if (targets.size() == 1) {
      bind(targets[0], value);
      return;
    }
    const ValueList items = sequence_items(*this, value, offset);
    if (items.size() != targets.size()) {
      fail(fmt::format("cannot unpack {} values into {} names", items.size(), targets.size()), offset);
    }
    for (std::size_t index = 0; index < targets.size(); ++index) bind(targets[index], items[index]);
  }

  void count_iterations(std::size_t count, std::size_t offset) {
    if (count > max_iterations_ - iterations_) {
      fail(fmt::format("loops ran more than {} iterations", max_iterations_), offset);
    }
    iterations_ += count;
    charge(count, offset);
  }

  void render_for(const Stmt& stmt) { render_loop(stmt, eval(*stmt.exprs[0]), 1); }

  // The body of a loop over `sequence`; a recursive loop's `loop(items)`
  // comes back here one level deeper.
  void render_loop(const Stmt& stmt, const Value& sequence, std::size_t depth) {
    const Expr& iterable = *stmt.exprs[0];
    require_defined(*this, sequence, iterable.offset);
    if (sequence.kind != Kind::kString && sequence.kind != Kind::kList && sequence.kind != Kind::kMap &&
        sequence.kind != Kind::kRange) {
      fail(fmt::format("{} is not iterable", type_name(sequence)), iterable.offset);
    }
    count_iterations(length_of(*this, sequence, iterable.offset), iterable.offset);
    ValueList items = sequence_items(*this, sequence, iterable.offset);
    if (stmt.exprs.size() > 1) {
      // `for x in xs if cond`: the loop sees only the items that pass.
      ValueList kept;
      for (Value& item : items) {
        push_scope();
        assign(stmt.targets, item, iterable.offset);
        const bool passes = is_truthy(*this, eval(*stmt.exprs[1]), stmt.exprs[1]->offset);
        pop_scope();
        if (passes) kept.push_back(std::move(item));
      }
      items = std::move(kept);
    }
    if (items.empty()) {
      render_body(stmt.bodies[1]);
      return;
    }
    auto loop = std::make_shared<LoopState>();
    loop->items = std::move(items);
    loop->depth = depth;
    loop->recursive = stmt.is_recursive ? &stmt : nullptr;
    LoopState* state = loop.get();
    const Value loop_value = Value::of_owned(Kind::kLoop, state, std::move(loop));
    for (std::size_t index = 0; index < state->items.size(); ++index) {
      state->index = index;
      push_scope();
      bindings_.emplace_back("loop", loop_value);
      assign(stmt.targets, state->items[index], iterable.offset);
      render_body(stmt.bodies[0]);
      pop_scope();
    }
  }

  // ---- expressions ----------------------------------------------------------

  // A macro body sees its own bindings (above barrier_) and the top level,
  // never the bindings of the code that called it.
  Value lookup(const Expr& expr) const {
    const std::string_view name = expr.text;
    for (std::size_t index = bindings_.size(); index-- > barrier_;) {
      if (bindings_[index].first == name) return bindings_[index].second;
    }
    if (barrier_ > 0) {
      const std::size_t top_end = std::min(frames_.size() > 1 ? frames_[1] : bindings_.size(), barrier_);
      for (std::size_t index = top_end; index-- > 0;) {
        if (bindings_[index].first == name) return bindings_[index].second;
      }
    }
    if (context_.is_object()) {
      const auto found = context_.find(name);
      if (found != context_.end()) return Value::of_json(*found);
    }
    return Value::undefined(Missing::kVariable, name, expr.offset);
  }

  ValueList eval_all(const Expr& expr, std::size_t first) {
    ValueList values;
    values.reserve(expr.children.size() - first);
    for (std::size_t index = first; index < expr.children.size(); ++index) values.push_back(eval(*expr.children[index]));
    return values;
  }

  Value eval(const Expr& expr) {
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
        const Value value = eval(*expr.children[0]);
        const ValueList args = eval_all(expr, 1);
        return apply_filter(*expr.filter, FilterCall{*this, expr.text, args, expr.keywords, expr.offset}, value);
      }
      case ExprKind::kTest: {
        const Value value = eval(*expr.children[0]);
        const ValueList args = eval_all(expr, 1);
        const bool result = apply_test(*expr.test, FilterCall{*this, expr.text, args, expr.keywords, expr.offset}, value);
        return Value::of_bool(expr.integer != 0 ? !result : result);
      }
      case ExprKind::kCaptured: return captured_;
      case ExprKind::kList:
      case ExprKind::kTuple: {
        check_list_size(*this, expr.children.size(), expr.offset);
        Value list = Value::of_list(eval_all(expr, 0));
        list.boolean = expr.kind == ExprKind::kTuple;
        return list;
      }
      case ExprKind::kDict: {
        ValueMap entries;
        for (std::size_t index = 0; index + 1 < expr.children.size(); index += 2) {
          const Value key = eval(*expr.children[index]);
          require_defined(*this, key, expr.children[index]->offset);
          std::string name = to_str(*this, key, expr.children[index]->offset);
          Value value = eval(*expr.children[index + 1]);
          bool replaced = false;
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
          const std::int64_t integer = value.kind == Kind::kInt ? value.integer : value.boolean;
          if (!negate) return Value::of_int(integer);
          if (integer == INT64_MIN) fail("integer overflow", expr.offset);
          return Value::of_int(-integer);
        }
        if (value.kind == Kind::kFloat) return Value::of_float(negate ? -value.number : value.number);
        fail(fmt::format("bad operand for unary {}: {}", negate ? '-' : '+', type_name(value)), expr.offset);
      }
      case ExprKind::kBinary: return eval_binary(expr);
      case ExprKind::kAnd: {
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
        if (is_truthy(*this, eval(*expr.children[1]), expr.children[1]->offset)) return eval(*expr.children[0]);
        if (expr.children.size() > 2) return eval(*expr.children[2]);
        // As in Jinja, a missing else gives a lenient empty value whatever
        // the strictness of undefined names.
        return Value::of_view("");
      }
    }
    return Value::none();
  }

  Value eval_compare(const Expr& expr) {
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
        case CompareOp::kIn: holds = contains(*this, right, left, offset); break;
        case CompareOp::kNotIn: holds = !contains(*this, right, left, offset); break;
      }
      if (!holds) return Value::of_bool(false);
      left = std::move(right);
    }
    return Value::of_bool(true);
  }

  Value eval_call(const Expr& expr) {
    const Expr& callee = *expr.children[0];
    Value caller;
    if (pending_call_ == &expr) {
      caller = std::move(pending_caller_);
      pending_caller_ = Value();
      pending_call_ = nullptr;
    }
    Value function;
    if (callee.kind == ExprKind::kName) {
      function = lookup(callee);
      if (function.kind == Kind::kUndefined) {
        if (auto result = call_global(callee.text, expr)) return *result;
      }
    } else if (callee.kind == ExprKind::kAttribute) {
      const Value object = eval(*callee.children[0]);
      require_defined(*this, object, callee.children[0]->offset);
      if (object.kind == Kind::kLoop && callee.text == "cycle") {
        ValueList args = eval_all(expr, 1);
        if (args.empty()) fail("loop.cycle() needs at least one value", expr.offset);
        return args[object.loop().index % args.size()];
      }
      if (object.kind == Kind::kString || object.kind == Kind::kList || object.kind == Kind::kMap ||
          object.kind == Kind::kRange) {
        const ValueList args = eval_all(expr, 1);
        if (auto result = call_method(FilterCall{*this, callee.text, args, expr.keywords, expr.offset}, object)) {
          return *result;
        }
      }
      function = get_attribute(*this, object, callee.text, callee.offset);
    } else {
      function = eval(callee);
    }
    require_defined(*this, function, callee.offset);
    if (function.kind == Kind::kLoop && function.loop().recursive != nullptr) {
      const ValueList args = eval_all(expr, 1);
      if (args.size() != 1 || !expr.keywords.empty()) fail("loop() takes the items to loop over", expr.offset);
      if (call_depth_ >= kMaxCallDepth) fail(fmt::format("macro calls nested deeper than {}", kMaxCallDepth), expr.offset);
      ++call_depth_;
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
  std::optional<Value> call_global(std::string_view name, const Expr& expr) {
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
      const std::size_t positional = args.size() - expr.keywords.size();
      if (positional > (name == "namespace" ? 1 : 0)) fail(fmt::format("{}() takes keyword arguments", name), expr.offset);
      ValueMap entries;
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
      namespaces_.push_back(std::move(entries));
      return Value::of_owned(Kind::kNamespace, &namespaces_.back());
    }
    return std::nullopt;
  }

  // Runs a macro (or a call block's body, as `caller`) with its arguments
  // bound, and gives its output as a string.
  Value call_macro(const Value& function, const ValueList& args, const std::vector<std::string>& keywords,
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
    barrier_ = frames_.back();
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
        if (bound) fail(fmt::format("macro '{}' got multiple values for argument '{}'", name, parameters[index]), offset);
        bound = args[positional + keyword];
      }
      if (!bound) {
        const Expr* fallback = callable.exprs.size() > first_default + index ? callable.exprs[first_default + index] : nullptr;
        bound = fallback != nullptr ? eval(*fallback) : Value::undefined(Missing::kVariable, parameters[index], offset);
      }
      bindings_.emplace_back(parameters[index], std::move(*bound));
    }
    ValueList extra(args.begin() + static_cast<std::ptrdiff_t>(std::min(positional, parameters.size())),
                    args.begin() + static_cast<std::ptrdiff_t>(positional));
    ValueMap named;
    for (std::size_t keyword = 0; keyword < keywords.size(); ++keyword) {
      if (std::find(parameters.begin(), parameters.end(), keywords[keyword]) != parameters.end()) continue;
      if ((callable.uses & kUsesKwargs) == 0 && !lenient) {
        fail(fmt::format("macro '{}' takes no keyword argument '{}'", name, keywords[keyword]), offset);
      }
      named.emplace_back(keywords[keyword], args[positional + keyword]);
    }
    if ((callable.uses & kUsesVarargs) != 0) bindings_.emplace_back("varargs", Value::of_list(std::move(extra)));
    if ((callable.uses & kUsesKwargs) != 0) bindings_.emplace_back("kwargs", Value::of_map(std::move(named)));
    if (caller.kind != Kind::kUndefined) {
      if ((callable.uses & kUsesCaller) == 0 && !lenient) {
        fail(fmt::format("macro '{}' takes no keyword argument 'caller'", name), offset);
      }
      bindings_.emplace_back("caller", std::move(caller));
    }
    Value result = capture(callable.bodies[0]);
    pop_scope();
    barrier_ = saved_barrier;
    --call_depth_;
    return result;
  }

  Value make_range(const ValueList& args, std::size_t offset) {
    if (args.empty() || args.size() > 3) fail("range() takes 1 to 3 integer arguments", offset);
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
    const long double count = std::ceil(span / static_cast<long double>(range->step));
    if (count > static_cast<long double>(max_iterations_)) {
      fail(fmt::format("range() of more than {} items", max_iterations_), offset);
    }
    range->size = count > 0 ? static_cast<std::size_t>(count) : 0;
    const Range* view = range.get();
    return Value::of_owned(Kind::kRange, view, std::move(range));
  }

  Value eval_slice(const Expr& expr) {
    const Value object = eval(*expr.children[0]);
    require_defined(*this, object, expr.offset);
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
    if (object.kind == Kind::kString) return slice_string(object.text, bounds, step, expr.offset);
    const ValueList items = sequence_items(*this, object, expr.offset);
    const auto [start, stop] = slice_bounds(bounds, step, static_cast<std::int64_t>(items.size()));
    ValueList picked;
    for (std::int64_t index = start; step > 0 ? index < stop : index > stop;) {
      picked.push_back(items[static_cast<std::size_t>(index)]);
      if (__builtin_add_overflow(index, step, &index)) break;
    }
    return Value::of_list(std::move(picked));
  }

  // Python's clamping of slice bounds to a sequence of `size`.
  static std::pair<std::int64_t, std::int64_t> slice_bounds(const std::optional<std::int64_t> (&bounds)[3],
                                                            std::int64_t step, std::int64_t size) {
    auto clamp = [&](std::optional<std::int64_t> bound, std::int64_t fallback) {
      if (!bound) return fallback;
      std::int64_t value = *bound < 0 ? *bound + size : *bound;
      if (step > 0) return std::clamp<std::int64_t>(value, 0, size);
      return std::clamp<std::int64_t>(value, -1, size - 1);
    };
    return {clamp(bounds[0], step > 0 ? 0 : size - 1), clamp(bounds[1], step > 0 ? size : -1)};
  }

  // A slice of a string, by characters, cut in place: ASCII text by bytes,
  // other text through the offsets of its characters (never a list of values).
  Value slice_string(std::string_view text, const std::optional<std::int64_t> (&bounds)[3], std::int64_t step,
                     std::size_t offset) {
    charge(text.size() / 16, offset);
    const bool is_ascii = std::all_of(text.begin(), text.end(), [](char byte) { return (byte & 0x80) == 0; });
    std::vector<std::uint32_t> starts;
    if (!is_ascii) {
      starts.reserve(text.size());
      for (std::size_t index = 0; index < text.size(); ++index) {
        if (!text::is_continuation_byte(text[index])) starts.push_back(static_cast<std::uint32_t>(index));
      }
    }
    const auto size = static_cast<std::int64_t>(is_ascii ? text.size() : starts.size());
    auto character = [&](std::int64_t index) {
      if (is_ascii) return text.substr(static_cast<std::size_t>(index), 1);
      const std::size_t begin = starts[static_cast<std::size_t>(index)];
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

  Value eval_binary(const Expr& expr) {
    const Value left = eval(*expr.children[0]);
    const Value right = eval(*expr.children[1]);
    require_defined(*this, left, expr.children[0]->offset);
    require_defined(*this, right, expr.children[1]->offset);
    return apply_binary(*this, expr.op, left, right, expr.offset);
  }

  const Template::Compiled& compiled_;
  const Json& context_;
  // Before the bindings, so that it outlives every value that points into it.
  std::deque<ValueMap> namespaces_;
  std::vector<std::pair<std::string_view, Value>> bindings_;
  std::size_t barrier_ = 0;  // the first binding a macro body sees
  std::size_t call_depth_ = 0;
  Value captured_;        // the body of the filter block being applied
  Value pending_caller_;  // the caller for the call of a call block
  const Expr* pending_call_ = nullptr;
  std::vector<std::size_t> frames_;
  std::string out_;
  std::size_t max_iterations_;
  std::uintptr_t stack_base_;
  std::size_t iterations_ = 0;
};

}  // namespace

std::string render_template(const Template::Compiled& compiled, const Json& context, const RenderLimits& limits) {
  return Renderer(compiled, context, limits).run();
}

}  // namespace tarnwick::prompts::internal
