// Statement execution: text and output, conditions, loops, assignments and
// the blocks that capture their output. Every loop iteration is charged to
// the render's budget.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "renderer.hpp"

namespace tarnwick::prompts::internal {

// Opens no scope of its own, so a `set` inside an `if` binds in the scope around it. Callers that
// need a separate scope, such as the loop, push one first.
void Renderer::render_body(const Body& body) {
  for (const auto& stmt : body) render_stmt(*stmt);
}

void Renderer::render_stmt(const Stmt& stmt) {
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
      // One body more than there are conditions means an `else`, reached when none of them held.
      if (stmt.bodies.size() > stmt.exprs.size()) render_body(stmt.bodies.back());
      return;
    case StmtKind::kFor: render_for(stmt); return;
    case StmtKind::kSet: render_set(stmt); return;
    // The value points at the statement in the compiled tree, which has to outlive it. A macro
    // becomes callable once its definition has been run.
    case StmtKind::kMacro: bind(stmt.name, Value::of_owned(Kind::kMacro, &stmt)); return;
    case StmtKind::kCallBlock: {
      auto state = std::make_shared<CallerState>();
      state->block = &stmt;
      // The block's body runs later, from inside the macro, yet must see the variables visible
      // here, so those from barrier_ upwards are copied. The copy is charged because its cost
      // grows with the number of bindings.
      state->scope.assign(bindings_.begin() + static_cast<std::ptrdiff_t>(barrier_), bindings_.end());
      charge(state->scope.size(), stmt.offset);
      // Taken before the next line, since arguments are evaluated in no fixed order and
      // state.get() could otherwise run after the move and give null.
      const CallerState* view = state.get();
      pending_caller_ = Value::of_owned(Kind::kCaller, view, std::move(state));
      // Marks the call that is to receive the caller. eval_call compares addresses, so calls among
      // its arguments do not take it.
      pending_call_ = stmt.exprs[0];
      const Value result = eval(*stmt.exprs[0]);
      append_output(result, stmt.exprs[0]->offset);
      return;
    }
    case StmtKind::kFilterBlock: {
      // The body is rendered before captured_ is replaced, so a filter block nested in it has
      // already put back its own value. Restoring the old one below does the same for an enclosing
      // block.
      const Value body = capture(stmt.bodies[0]);
      const Value saved = std::exchange(captured_, body);
      const Value result = eval(*stmt.exprs[0]);
      captured_ = saved;
      append_output(result, stmt.exprs[0]->offset);
      return;
    }
  }
}

void Renderer::append_output(const Value& value, std::size_t offset) {
  if (value.kind == Kind::kString) {
    // A string's size is known, so the limit is tested before the buffer grows. Other values are
    // written first and checked afterwards.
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
Value Renderer::capture(const Body& body) {
  const std::size_t start = out_.size();
  render_body(body);
  std::string text = out_.substr(start);
  out_.resize(start);
  // Copying costs one unit per 16 whole bytes: 100 bytes cost 6, and fewer than 16 cost nothing.
  charge(text.size() / 16, 0);
  return Value::of_string(std::move(text));
}

// Tells the three forms of `set` apart by shape: a body means the block form, an empty name a
// plain assignment, and otherwise an attribute of a namespace is written.
void Renderer::render_set(const Stmt& stmt) {
  if (!stmt.bodies.empty()) {
    assign(stmt.targets, capture(stmt.bodies[0]), stmt.offset);
    return;
  }
  // Evaluated before the namespace is looked up or changed, so `set ns.n = ns.n + 1` reads the old
  // value.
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
  // The pointer leads to an entry of namespaces_, which is not const, so it may be written
  // through. The change is made in place and is seen by all values that refer to this namespace;
  // that is how a loop body can pass a result out of its scope.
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

// frames_.back() is the index in bindings_ where the innermost scope begins, so cutting there
// drops what was bound since.
void Renderer::pop_scope() {
  bindings_.resize(frames_.back());
  frames_.pop_back();
}

// Binds in the innermost scope, replacing a binding of the same name there.
void Renderer::bind(std::string_view name, Value bound) {
  // The search starts at the innermost scope, so a binding of the same name further out is left as
  // it is and is back in force after pop_scope.
  for (std::size_t index = frames_.back(); index < bindings_.size(); ++index) {
    if (bindings_[index].first == name) {
      bindings_[index].second = std::move(bound);
      return;
    }
  }
  bindings_.emplace_back(name, std::move(bound));
}

void Renderer::assign(const std::vector<std::string>& targets, const Value& value, std::size_t offset) {
  // A single name takes the whole value, even a list: `for x in [[1, 2]]` binds x to [1, 2], while
  // `for a, b in [[1, 2]]` unpacks it.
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

void Renderer::count_iterations(std::size_t count, std::size_t offset) {
  // Written as a subtraction so that a huge count cannot overflow a sum. It holds because
  // iterations_ never exceeds max_iterations_: with 90 of 100 used, 10 more pass and 11 fail.
  if (count > max_iterations_ - iterations_) {
    fail(fmt::format("loops ran more than {} iterations", max_iterations_), offset);
  }
  iterations_ += count;
  charge(count, offset);
}

void Renderer::render_for(const Stmt& stmt) { render_loop(stmt, eval(*stmt.exprs[0]), 1); }

// The body of a loop over `sequence`; a recursive loop's `loop(items)`
// comes back here one level deeper.
void Renderer::render_loop(const Stmt& stmt, const Value& sequence, std::size_t depth) {
  const Expr& iterable = *stmt.exprs[0];
  require_defined(*this, sequence, iterable.offset);
  if (sequence.kind != Kind::kString && sequence.kind != Kind::kList && sequence.kind != Kind::kMap &&
      sequence.kind != Kind::kRange) {
    fail(fmt::format("{} is not iterable", type_name(sequence)), iterable.offset);
  }
  // The full length is charged before the items are built, so an oversized sequence fails early.
  // Items that a condition later drops count as well.
  count_iterations(length_of(*this, sequence, iterable.offset), iterable.offset);
  ValueList items = sequence_items(*this, sequence, iterable.offset);
  if (stmt.exprs.size() > 1) {
    // `for x in xs if cond`: the loop sees only the items that pass.
    ValueList kept;
    for (Value& item : items) {
      // Each test gets a scope of its own, so the targets do not leak into the next test or the
      // surroundings. `loop` is not bound yet, as its items are not known until the filter has
      // finished.
      push_scope();
      assign(stmt.targets, item, iterable.offset);
      const bool passes = is_truthy(*this, eval(*stmt.exprs[1]), stmt.exprs[1]->offset);
      pop_scope();
      if (passes) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  }
  // Also reached when the condition let nothing through, so `else` covers both cases.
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
    // All iterations share one state and only its index moves, so a `loop` value kept from an
    // earlier iteration shows the current position.
    state->index = index;
    // A new scope for each iteration: what the body sets is gone in the next one. `loop` is bound
    // before the targets, so a target of that name replaces it.
    push_scope();
    bindings_.emplace_back("loop", loop_value);
    assign(stmt.targets, state->items[index], iterable.offset);
    render_body(stmt.bodies[0]);
    pop_scope();
  }
}

std::string render_template(const Template::Compiled& compiled, const Json& context, const RenderLimits& limits) {
  return Renderer(compiled, context, limits).run();
}

}  // namespace tarnwick::prompts::internal
