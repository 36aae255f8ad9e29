// The template engine of the prompts: a Jinja-syntax language compiled from a
// string into a small tree and rendered against a JSON context.
//
// The language: text, `{{ expression }}`, `{% statement %}` and `{# comment #}`,
// with `-` inside a delimiter ("{%-", "-}}") removing the white space on that
// side; every line break of the source reads as a line feed, and a single
// newline at the very end is dropped, as in Jinja. Statements: if / elif /
// else / endif; for NAME[, NAME...] in EXPR [if EXPR] [recursive] / else /
// endfor (with `loop`: index, index0, revindex, revindex0, first, last,
// length, previtem, nextitem, depth, depth0, cycle(...), and in a recursive
// loop loop(items), which renders the body for the items one level deeper); set NAME = EXPR (inside a loop body it lasts for that
// iteration), set NAME %}...{% endset, set NS.ATTR = EXPR on a namespace;
// macro NAME(params[=default]) / endmacro (a macro sees its arguments,
// `varargs`, `kwargs`, `caller` and the top level); call[(params)]
// MACRO(args) / endcall; filter F[(args)] | ... / endfilter; raw / endraw.
// Expressions: literals (strings, integers, floats, true/false/none in either
// capitalisation, lists, dicts, tuples), names, `.attr`, `[item]`, slices,
// `a if c else b`, or/and/not, comparisons and `in`/`not in`, + - * / // % **
// and ~ (string concatenation), filters (`x | f(args)`), tests (`x is [not]
// t(args)`), calls of macros, the globals `range`, `namespace`, `dict` and
// `raise_exception` (which fails the render with its message), and a fixed
// list of methods on our own values: dict items/keys/values/get; string
// strip/lstrip/rstrip/split/rsplit/splitlines/upper/lower/title/capitalize/
// startswith/endswith/replace/find/rfind/count/join/isdigit/isalpha/isalnum/
// isspace; list index/count.
// Filters: abs, batch, capitalize, center, count, d/default, dictsort,
// e/escape, first, float, format, indent, int, items, join, last, length,
// list, lower, map, max, min, reject, rejectattr, replace, reverse, round,
// safe, select, selectattr, sort, string, striptags, sum, title, tojson,
// trim, truncate, unique, upper, urlencode, wordcount. Tests: defined,
// undefined, none, boolean, true, false, string, number, integer, float,
// mapping, sequence, iterable, callable, even, odd, divisibleby,
// eq/==/equalto, ne/!=, lt/</lessthan, le/<=, gt/>/greaterthan, ge/>=, in,
// lower, upper. Filters and tests are found when a template compiles.
//
// Undefined is strict: printing, testing, iterating, comparing or looking
// into a name that is not in the context (or a missing attribute or item)
// fails; only the tests `defined` / `undefined` and the filter `default`
// accept it. Nothing but the context is reachable: values are JSON data, and
// no method of any host object can be called.
//
// Templates come from users and models, so work is bounded: nesting deeper
// than kMaxNesting fails to compile, and a render that would write more than
// kMaxOutputBytes (or build a string that long, in whatever filter, method or
// block), run more than kMaxLoopIterations loop iterations in all, build a
// list longer than kMaxListItems, walk values deeper than kMaxValueDepth,
// nest more than 100 macro calls or spend more than kMaxSteps units of work
// fails with a TemplateError. Output written inside macros and blocks counts
// against the one output limit, and the stack a render uses is bounded too.
//
// The engine is our own, since no C++ library speaks this language;
// tests/python/test_prompts_jinja.py renders the same templates with
// Jinja2's sandbox and lists the few differences that are by design.
//
// A compiled Template is immutable: any number of threads may render it at once.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tarnwick/core/error.hpp"

namespace tarnwick::prompts {

inline constexpr std::size_t kMaxNesting = 100;  // levels of blocks, brackets and operators
inline constexpr std::size_t kMaxOutputBytes = std::size_t{16} << 20;  // 16 MiB
inline constexpr std::size_t kMaxLoopIterations = 1'000'000;  // all loops of one render together
inline constexpr std::size_t kMaxListItems = 1'000'000;
inline constexpr std::size_t kMaxValueDepth = 512;
inline constexpr std::size_t kMaxSteps = 100'000'000;

// The work bounds of one render; the defaults are the limits above. Callers
// that run many hostile templates (a fuzzer) may tighten them.
struct RenderLimits {
  std::size_t max_loop_iterations = kMaxLoopIterations;
  std::size_t max_steps = kMaxSteps;
};

// A failure to compile or render. The display text is the message followed
// by " at line L column C in NAME" (1-based, columns in characters) when the
// failure has a place in the source, else " in NAME".
class TemplateError : public core::Error {
 public:
  TemplateError(std::string message, std::string name, std::size_t line, std::size_t column);

  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }  // 0 when there is no place
  std::size_t column() const noexcept { return column_; }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

class Template {
 public:
  // Compiles `source` under `name` (shown in errors). Throws TemplateError.
  static Template compile(std::string_view source, std::string_view name);

  // Renders with `context`, a JSON object whose members are the variables
  // (any other JSON value means no variables). Throws TemplateError.
  std::string render(const nlohmann::json& context, const RenderLimits& limits = {}) const;

  struct Compiled;

 private:
  explicit Template(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace tarnwick::prompts
