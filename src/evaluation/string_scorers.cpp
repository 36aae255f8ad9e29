// The built-in scorers over the metric routines.
#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/evaluation/metrics.hpp"
#include "tarnwick/evaluation/scorer.hpp"

namespace tarnwick::evaluation {
namespace {

std::string_view require_expected(std::optional<std::string_view> expected, const char* what) {
  // A missing expectation is an input error, not a score of 0.0, so a badly set up case does not
  // pass for a poor answer.
  if (!expected) throw core::Error::invalid_input(std::string(what) + " requires `expected`");
  return *expected;
}

// Widens to double and holds the score within 0.0 to 1.0.
CaseScore ratio_score(float ratio) { return {std::clamp(static_cast<double>(ratio), 0.0, 1.0), std::nullopt}; }

CaseScore pass_score(bool passed) { return {passed ? 1.0 : 0.0, std::nullopt}; }

}  // namespace

const std::string& ExactMatchScorer::name() const noexcept {
  // The name is returned by reference, so it needs storage that outlasts the call; one static
  // string serves all scorers of the type.
  static const std::string kName = "exact_match";
  return kName;
}

CaseScore ExactMatchScorer::score(std::string_view, std::string_view output,
                                  std::optional<std::string_view> expected) const {
  return pass_score(exact_match(output, require_expected(expected, "ExactMatchScorer")));
}

const std::string& JaccardScorer::name() const noexcept {
  static const std::string kName = "jaccard";
  return kName;
}

CaseScore JaccardScorer::score(std::string_view, std::string_view output,
                               std::optional<std::string_view> expected) const {
  return ratio_score(jaccard_similarity(output, require_expected(expected, "JaccardScorer")));
}

const std::string& LevenshteinScorer::name() const noexcept {
  static const std::string kName = "levenshtein";
  return kName;
}

CaseScore LevenshteinScorer::score(std::string_view, std::string_view output,
                                   std::optional<std::string_view> expected) const {
  return ratio_score(levenshtein_ratio(output, require_expected(expected, "LevenshteinScorer")));
}

const std::string& ContainsAllScorer::name() const noexcept {
  static const std::string kName = "contains_all";
  return kName;
}

// Ignores the expected text and checks against required_, so cases without an expectation can be
// scored too.
CaseScore ContainsAllScorer::score(std::string_view, std::string_view output, std::optional<std::string_view>) const {
  return pass_score(contains_all(output, required_));
}

const std::string& RegexScorer::name() const noexcept {
  static const std::string kName = "regex";
  return kName;
}

const regex::Regex& RegexScorer::compiled() const {
  // Compiled once per scorer (a run builds its own), not once per case as
  // regex_match does: a run over many cases would spend most of its time
  // compiling. Every case still fails with its own error text.
  std::call_once(compile_once_, [this] {
    // The error is stored instead of leaving the lambda: call_once takes a throw as not done, and
    // would compile the bad pattern again on the next case.
    try {
      compiled_ = regex::Regex::compile(pattern_);
    } catch (const core::Error& error) {
      // regex_match words the refusal; it refuses this pattern the same way.
      std::string refusal = error.what();
      // Run on an empty text just to obtain the wording of its error. Should it not throw, the
      // compiler's own message stands.
      try {
        regex_match("", pattern_);
      } catch (const core::Error& worded) {
        refusal = worded.what();
      }
      compile_error_ = core::Error::invalid_input(fmt::format("RegexScorer pattern: {}", refusal));
    }
  });
  // Checked on every call, not just the first, so each later case throws the stored error before
  // compiled_ is read. Cases scored at the same time wait in call_once until one has finished
  // compiling, and then see the same outcome.
  if (compile_error_) throw *compile_error_;
  return *compiled_;
}

// A bad pattern surfaces here, when the first case is scored, because compiled() does its work on
// demand.
CaseScore RegexScorer::score(std::string_view, std::string_view output, std::optional<std::string_view>) const {
  return pass_score(compiled().is_match(output));
}

}  // namespace tarnwick::evaluation
