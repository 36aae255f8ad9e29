/*
 * Turns comma-separated directive text into a list sorted by target length, longest first, and
 * tests levels and targets against it. Because of that order, the first prefix match in is_enabled
 * is also the most specific, and the level-only directive, whose empty target begins every string,
 * is reached last. Parsing is all or nothing: one unreadable piece rejects the whole text.
 */
#include "tarnwick/trace/filter.hpp"

#include <algorithm>
#include <cstdlib>

namespace tarnwick::trace {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Only `text` is folded, and only A to Z, so `lower` must already be lower case; the locale plays
// no part.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    char character = text[index];
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    if (character != lower[index]) return false;
  }
  return true;
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::kOff},     {"error", Level::kError}, {"warn", Level::kWarn},
      {"info", Level::kInfo},   {"debug", Level::kDebug}, {"trace", Level::kTrace},
  };
  for (const auto& [name, level] : kNames) {
    if (equals_ignoring_case(text, name)) return level;
  }
  return std::nullopt;
}

// Targets are component paths: letters, digits, '_' and "::" separators.
bool is_target(std::string_view text) {
  // all_of is true for an empty range, so without this test "=debug" would pass as a directive
  // with an empty target, the mark of a level-only one.
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char character) {
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
           (character >= '0' && character <= '9') || character == '_' || character == ':' || character == '-' ||
           character == '.';
  });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool has_default = false;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      // The first '=' splits the piece. A second one ends up in the level text, so "a=b=debug" is
      // rejected.
      const std::size_t equals = piece.find('=');
      Directive directive;
      if (equals == std::string_view::npos) {
        const auto level = parse_level(piece);
        if (!level) return std::nullopt;
        directive.level = *level;
        // A later level-only directive replaces an earlier one.
        if (has_default) {
          std::erase_if(filter.directives_, [](const Directive& existing) { return existing.target.empty(); });
        }
        has_default = true;
      } else {
        const std::string_view target = trim(piece.substr(0, equals));
        const auto level = parse_level(trim(piece.substr(equals + 1)));
        if (!level || !is_target(target)) return std::nullopt;
        directive.target = std::string(target);
        directive.level = *level;
        // The last directive for a target wins: "net=info,net=trace" keeps only trace.
        std::erase_if(filter.directives_,
                      [&](const Directive& existing) { return existing.target == directive.target; });
      }
      filter.directives_.push_back(std::move(directive));
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma the text is empty, which gives one more empty piece to skip and then
    // ends the loop.
    text.remove_prefix(comma + 1);
  }
  // Text with nothing but blanks and commas counts as unparsed, so from_env moves on to its
  // fallback.
  if (filter.directives_.empty()) return std::nullopt;
  // "info,net=warn,net::http=trace" becomes net::http, net, then the level-only info.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& left, const Directive& right) { return left.target.size() > right.target.size(); });
  for (const Directive& directive : filter.directives_) {
    // The maximum covers every directive, so "off,net=debug" gives debug; a lower value would let
    // a quick level test hide events that net wants.
    filter.max_level_ = std::max(filter.max_level_, directive.level);
  }
  return filter;
}

Filter Filter::from_env(const char* variable, std::string_view fallback) {
  if (const char* value = std::getenv(variable); value != nullptr) {
    if (auto parsed = parse(value)) return std::move(*parsed);
  }
  // Reached when the variable is unset or does not parse. Dereferencing an empty optional is
  // undefined, hence the demand that the fallback parses.
  return *parse(fallback);
}

bool Filter::is_enabled(Level level, std::string_view target) const noexcept {
  for (const Directive& directive : directives_) {
    // The first match decides even when it refuses: under "info,net=warn" an info event from
    // net::http is off, though the default would admit it. The match is on plain text, so "net"
    // also covers "network". kOff is tested apart because, as 0, it would pass every comparison.
    if (target.starts_with(directive.target)) return level <= directive.level && level != Level::kOff;
  }
  return false;
}

}  // namespace tarnwick::trace
