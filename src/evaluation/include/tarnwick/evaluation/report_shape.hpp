// The shape of an evaluation report, written once for each form it takes
// (the JSON text of EvalReport::to_json, the Python dicts of run_eval):
// which members each object has, in which order, and what each holds.
//
//   {"per_case": [case, ...],
//    "aggregate": {"n_cases": n, "n_errors": n, "means": {name: mean, ...}}}
//   case: {"input", "expected", "output", "scores": {name: {"explanation", "score"}, ...},
//          "error" (failed cases only), "metadata"}
//
// A form receives, in document order:
//   begin_report(), ..., end_report()        the report's own object
//   begin_cases(count), begin_case(result), ..., end_case(), end_cases()
//   begin(key) ... end()                     an object member
//   begin_named(place, name) ... end()       an object member named by the data
//                                            (`place`: its index among its siblings)
//   text(key, text), optional_text(key, text or null), json(key, value),
//   count(key, n), score(key, x), named_score(name, x)
// Scores and means are floating-point numbers, null when not finite. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/evaluation/harness.hpp"

namespace tarnwick::evaluation {

// The member names of the report's objects. Appended to, never reordered:
// forms index tables by them.
enum class ReportKey : std::uint8_t {
  kPerCase,
  kAggregate,
  kNCases,
  kNErrors,
  kMeans,
  kInput,
  kExpected,
  kOutput,
  kScores,
  kError,
  kMetadata,
  kExplanation,
  kScore,
};
inline constexpr std::size_t kReportKeyCount = 13;

constexpr std::string_view report_key_name(ReportKey key) noexcept {
  constexpr std::string_view kNames[kReportKeyCount] = {
      "per_case", "aggregate", "n_cases", "n_errors", "means", "input",       "expected",
      "output",   "scores",    "error",   "metadata", "explanation", "score"};
  return kNames[static_cast<std::size_t>(key)];
}

template <class Form>
void shape_case(const EvalCaseResult& result, Form& form) {
  form.begin_case(result);
  form.text(ReportKey::kInput, result.input);
  form.optional_text(ReportKey::kExpected, result.expected);
  form.optional_text(ReportKey::kOutput, result.output);
  form.begin(ReportKey::kScores);
  for (std::size_t entry_idx = 0; entry_idx < result.scores.size(); ++entry_idx) {
    const auto& [name, entry] = result.scores[entry_idx];
    form.begin_named(entry_idx, name);
    form.optional_text(ReportKey::kExplanation, entry.explanation);
    form.score(ReportKey::kScore, entry.score);
    form.end();
  }
  form.end();
  if (result.error) form.text(ReportKey::kError, *result.error);
  form.json(ReportKey::kMetadata, *result.metadata);
  form.end_case();
}

template <class Form>
void shape_report(const EvalReport& report, Form& form) {
  form.begin_report();
  form.begin_cases(report.per_case.size());
  for (const EvalCaseResult& result : report.per_case) shape_case(result, form);
  form.end_cases();
  form.begin(ReportKey::kAggregate);
  form.count(ReportKey::kNCases, report.aggregate.n_cases);
  form.count(ReportKey::kNErrors, report.aggregate.n_errors);
  form.begin(ReportKey::kMeans);
  for (const auto& [name, mean] : report.aggregate.means) form.named_score(name, mean);
  form.end();
  form.end();
  form.end_report();
}

}  // namespace tarnwick::evaluation
