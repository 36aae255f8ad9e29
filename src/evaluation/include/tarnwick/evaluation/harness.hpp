// The evaluation harness: runs a golden dataset through a target, rates
// each output with a list of scorers, and reports per-case results and each
// scorer's mean. Failures never end a run: a target failure marks its case,
// a scorer failure gives that case a 0.0 entry explained "scorer error: ...".
//
//   EvalReport report = run_eval(std::move(cases), target, scorers, 4);
//   std::string text = report.to_json();
//
// Threads: the target is called on the thread that calls run_eval, one case
// after another in input order. Scorers that do not wait rate there too;
// those that wait (a model call) rate on runtime tasks, so that up to
// `max_parallel` cases are in progress at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/evaluation/eval_case.hpp"
#include "tarnwick/evaluation/scorer.hpp"

namespace tarnwick::evaluation {

// What is evaluated: the output for one input.
class EvalTarget {
 public:
  EvalTarget() = default;
  virtual ~EvalTarget() = default;
  EvalTarget(const EvalTarget&) = delete;
  EvalTarget& operator=(const EvalTarget&) = delete;

  // Throws core::Error for a case that failed; any other exception ends the
  // run. Called on the harness's calling thread only, never concurrently.
  virtual std::string run(std::string_view input) = 0;
};

// One scorer's entry in a case.
struct ScoreEntry {
  double score = 0.0;  // written null when not finite
  std::optional<std::string> explanation;
};

// A case's entries by scorer name: one per name, in ascending byte order of
// the name (a flat map: a case holds a handful).
using ScoreMap = std::vector<std::pair<std::string, ScoreEntry>>;

struct EvalCaseResult {
  std::string input;
  std::optional<std::string> expected;
  std::optional<std::string> output;  // absent when the target failed
  ScoreMap scores;                    // empty when the target failed
  std::optional<std::string> error;          // the target's error text
  core::BoxedJson metadata;
};

struct EvalAggregate {
  std::uint64_t n_cases = 0;
  std::uint64_t n_errors = 0;
  std::map<std::string, double> means;  // by scorer name; written null when not finite
};

struct EvalReport {
  std::vector<EvalCaseResult> per_case;  // in the order of the cases
  EvalAggregate aggregate;

  // Compact JSON: {"per_case":[...],"aggregate":{...}}, case members in the
  // order input, expected, output, scores, error (failed cases only),
  // metadata; keys of maps in byte order; scores and means always as
  // floating-point numbers, null when not finite.
  std::string to_json() const;
};

// Runs every case (see the file comment); `max_parallel` 0 counts as 1.
// Throws only what ends the whole run: runtime::Cancelled when the calling
// thread's token is cancelled, or a target's exception other than core::Error.
EvalReport run_eval(std::vector<EvalCase> cases, const std::shared_ptr<EvalTarget>& target,
                    const std::vector<std::shared_ptr<const Scorer>>& scorers, std::uint64_t max_parallel);

// The counts and means of `per_case`: the means over the cases without error,
// a null score counting as 0.0.
EvalAggregate aggregate_eval_report(std::span<const EvalCaseResult> per_case);

}  // namespace tarnwick::evaluation
