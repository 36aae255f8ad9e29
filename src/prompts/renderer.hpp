// The renderer's state, shared by the files that execute statements,
// evaluate expressions and call macros: a stack of scopes (the context
// object at the bottom, one scope per loop iteration above it) and the one
// output string every statement writes into.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ast.hpp"
#include "value.hpp"

namespace tarnwick::prompts::internal {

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
  // Macro and caller calls in progress at once; recursion deeper than this
  // fails rather than exhausting the stack.
  static constexpr std::size_t kMaxCallDepth = 100;
  // The stack a render may use below where it started. Nesting is bounded at
  // compile time, but macros multiply it at run time (each call renders its
  // whole body again), so the render measures its own stack instead of
  // counting frames whose size depends on the build.
  static constexpr std::uintptr_t kMaxStackBytes = std::uintptr_t{512} << 10;
  // Namespaces are the one thing a render allocates per call that it keeps
  // until the end, so their number is bounded too.
  static constexpr std::size_t kMaxNamespaces = 10'000;

  void check_output(std::size_t offset) const {
    if (out_.size() > kMaxOutputBytes) fail(fmt::format("output longer than {} bytes", kMaxOutputBytes), offset);
  }

  void check_stack(std::size_t offset) const {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here < stack_base_ && stack_base_ - here > kMaxStackBytes) fail("template nested too deeply to render", offset);
  }

  // Statements, scopes and loops.
  void render_body(const Body& body);
  void render_stmt(const Stmt& stmt);
  void append_output(const Value& value, std::size_t offset);
  Value capture(const Body& body);
  void render_set(const Stmt& stmt);
  // Scopes are one flat list of bindings; frames_ holds where each scope
  // (the top level, then one per loop iteration) starts, so entering and
  // leaving an iteration allocates nothing once the list has grown.
  void push_scope() { frames_.push_back(bindings_.size()); }
  void pop_scope();
  void bind(std::string_view name, Value bound);
  void assign(const std::vector<std::string>& targets, const Value& value, std::size_t offset);
  void count_iterations(std::size_t count, std::size_t offset);
  void render_for(const Stmt& stmt);
  void render_loop(const Stmt& stmt, const Value& sequence, std::size_t depth);

  // Expressions.
  Value lookup(const Expr& expr) const;
  ValueList eval_all(const Expr& expr, std::size_t first);
  Value eval(const Expr& expr);
  Value eval_compare(const Expr& expr);
  Value eval_binary(const Expr& expr);
  Value eval_slice(const Expr& expr);
  static std::pair<std::int64_t, std::int64_t> slice_bounds(const std::optional<std::int64_t> (&bounds)[3],
                                                            std::int64_t step, std::int64_t size);
  Value slice_string(std::string_view text, const std::optional<std::int64_t> (&bounds)[3], std::int64_t step,
                     std::size_t offset);

  // Calls: macros, callers, recursive loops and the global functions.
  Value eval_call(const Expr& expr);
  std::optional<Value> call_global(std::string_view name, const Expr& expr);
  Value call_macro(const Value& function, const ValueList& args, const std::vector<std::string>& keywords,
                   std::size_t offset, Value caller);
  Value make_range(const ValueList& args, std::size_t offset);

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

}  // namespace tarnwick::prompts::internal
