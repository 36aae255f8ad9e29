// The scorer contract of the evaluation harness and its built-in string
// scorers. A scorer rates one target output (with the case's input and
// reference answer) and keeps no per-case state: one object serves every
// case of a run, from any thread, at the same time.
//
//   auto scorer = std::make_shared<JaccardScorer>();
//   CaseScore rated = scorer->score(input, output, expected);  // throws core::Error
//
// Every built-in scorer's failure is core::Error::invalid_input; the harness
// records it as that case's 0.0 entry, never as the run's failure.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/regex/regex.hpp"

namespace tarnwick::evaluation {

// One scorer's verdict on one case.
struct CaseScore {
  double score = 0.0;                      // not necessarily finite: the report writes null then
  std::optional<std::string> explanation;  // why, when the scorer says
};

class Scorer {
 public:
  Scorer() = default;
  virtual ~Scorer() = default;
  Scorer(const Scorer&) = delete;
  Scorer& operator=(const Scorer&) = delete;

  // The key of this scorer's entries in the report.
  virtual const std::string& name() const noexcept = 0;
  // Rates `output`. Throws core::Error when the case cannot be rated.
  virtual CaseScore score(std::string_view input, std::string_view output,
                          std::optional<std::string_view> expected) const = 0;
  // Whether score waits for something outside the process (a model call).
  // The harness rates with such scorers off the thread that drives the run,
  // so that further cases start meanwhile; the others it runs inline.
  virtual bool waits() const noexcept { return false; }
};

// "exact_match": 1.0 when output and expected agree once White_Space is
// trimmed from both ends and ASCII letters are folded, else 0.0.
class ExactMatchScorer final : public Scorer {
 public:
  const std::string& name() const noexcept override;
  CaseScore score(std::string_view input, std::string_view output,
                  std::optional<std::string_view> expected) const override;
};

// "jaccard": the word-set similarity of output and expected.
class JaccardScorer final : public Scorer {
 public:
  const std::string& name() const noexcept override;
  CaseScore score(std::string_view input, std::string_view output,
                  std::optional<std::string_view> expected) const override;
};

// "levenshtein": the edit-distance ratio (m - d) / m in single precision,
// 1.0 for two empty texts.
class LevenshteinScorer final : public Scorer {
 public:
  const std::string& name() const noexcept override;
  CaseScore score(std::string_view input, std::string_view output,
                  std::optional<std::string_view> expected) const override;
};

// "contains_all": 1.0 when every required text is a byte substring of the
// output (an empty list included), else 0.0. Expected is not read.
class ContainsAllScorer final : public Scorer {
 public:
  explicit ContainsAllScorer(std::vector<std::string> required) : required_(std::move(required)) {}
  const std::string& name() const noexcept override;
  CaseScore score(std::string_view input, std::string_view output,
                  std::optional<std::string_view> expected) const override;

 private:
  std::vector<std::string> required_;
};

// "regex": 1.0 when the pattern matches anywhere in the output, else 0.0.
// The pattern is compiled when the first case is rated, not when the scorer
// is built, and once per scorer: a pattern that does not compile fails every
// case with "RegexScorer pattern: parse error: invalid regex `...`: ...".
class RegexScorer final : public Scorer {
 public:
  explicit RegexScorer(std::string pattern) : pattern_(std::move(pattern)) {}
  const std::string& name() const noexcept override;
  CaseScore score(std::string_view input, std::string_view output,
                  std::optional<std::string_view> expected) const override;

 private:
  const regex::Regex& compiled() const;

  std::string pattern_;
  mutable std::once_flag compile_once_;
  mutable std::optional<regex::Regex> compiled_;      // set once, under compile_once_
  mutable std::optional<core::Error> compile_error_;  // or this
};

}  // namespace tarnwick::evaluation
