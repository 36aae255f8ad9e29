// Filter directives: which targets are wanted at which levels.
//
// A filter is written as comma-separated directives, each a level ("debug")
// or a target with a level ("tarnwick_graph=trace"); levels are "off",
// "error", "warn", "info", "debug" and "trace", in any case. A callsite
// takes the level of the directive with the longest target that begins its
// own target, else the level-only directive, else nothing is enabled.
//
// Thread-safety: a Filter is immutable once parsed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/trace/trace.hpp"

namespace tarnwick::trace {

class Filter {
 public:
  struct Directive {
    std::string target;  // empty: the level-only directive
    Level level;
  };

  // Parses directives; nullopt when any of them does not read (empty pieces
  // between commas are skipped).
  static std::optional<Filter> parse(std::string_view text);
  // The filter named by the environment variable `variable` when it is set
  // and parses, else the one of `fallback` (which must parse).
  static Filter from_env(const char* variable, std::string_view fallback);

  // The most verbose level any directive enables.
  Level max_level() const noexcept { return max_level_; }
  bool is_enabled(Level level, std::string_view target) const noexcept;
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first; the level-only one last
  Level max_level_ = Level::kOff;
};

// The environment variable the trace set-up reads its filter from.
inline constexpr const char* kFilterVariable = "RUST_LOG";

}  // namespace tarnwick::trace
