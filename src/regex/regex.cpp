#include "tarnwick/regex/regex.hpp"

#include <re2/re2.h>

#include "tarnwick/text/utf8.hpp"

namespace tarnwick::regex {
namespace {

// Room for the Unicode classes under counted repetition ((?:\d[ -]?){12,18}
// is eighteen copies of \p{Nd}); the default would refuse such patterns.
constexpr int64_t kMaxProgramMemory = int64_t{64} << 20;

RE2::Options engine_options() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxProgramMemory);
  return options;
}

}  // namespace

struct Regex::Compiled {
  Compiled(std::string_view given, std::string engine_form)
      : pattern(given), translated(std::move(engine_form)), engine(translated, engine_options()) {}

  std::string pattern;
  std::string translated;
  RE2 engine;
};

Regex Regex::compile(std::string_view pattern) {
  auto compiled = std::make_shared<const Compiled>(pattern, translate_pattern(pattern));
  if (!compiled->engine.ok()) throw PatternError(compiled->engine.error());
  return Regex(std::move(compiled));
}

const std::string& Regex::pattern() const noexcept { return compiled_->pattern; }
const std::string& Regex::translated() const noexcept { return compiled_->translated; }

std::optional<Match> Regex::find_at(std::string_view text, std::size_t from) const {
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece found;
  if (!compiled_->engine.Match(whole, from, text.size(), RE2::UNANCHORED, &found, 1)) return std::nullopt;
  const auto start = static_cast<std::size_t>(found.data() - whole.data());
  return Match{start, start + found.size()};
}

std::size_t Regex::after_character(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return text.size() + 1;
  return at + text::decode_utf8_at(text, at).length;
}

}  // namespace tarnwick::regex
