// The run of the evaluation harness. The calling thread drives it: it calls
// the target for one case after another, rates with the scorers that do not
// wait right there, and hands the scorers that wait (model calls) to a task
// per case, so that up to the limit of cases are in progress at once while
// the target is never called concurrently.
#include "tarnwick/evaluation/harness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::evaluation {
namespace {

using Scorers = std::vector<std::shared_ptr<const Scorer>>;

// One entry per scorer of the run, in list order (names may repeat).
using Ratings = std::vector<ScoreEntry>;

ScoreEntry rate(const Scorer& scorer, const EvalCase& eval_case, std::string_view output) {
  std::optional<std::string_view> expected;
  if (eval_case.expected) expected = *eval_case.expected;
  try {
    CaseScore rated = scorer.score(eval_case.input, output, expected);
    return {rated.score, std::move(rated.explanation)};
  } catch (const core::Error& error) {
    return {0.0, fmt::format("scorer error: {}", error.what())};
  }
}

EvalCaseResult failed_case(EvalCase eval_case, const core::Error& error) {
  return {std::move(eval_case.input), std::move(eval_case.expected), std::nullopt, {}, std::string(error.what()),
          std::move(eval_case.metadata)};
}

// The case's result: `report_order` holds, per scorer name in byte order,
// the index of the last scorer of that name (it replaces earlier ones).
EvalCaseResult scored_case(EvalCase eval_case, std::string output, const Scorers& scorers,
                           const std::vector<std::size_t>& report_order, Ratings ratings) {
  ScoreMap scores;
  scores.reserve(report_order.size());
  for (const std::size_t scorer_idx : report_order) {
    scores.emplace_back(scorers[scorer_idx]->name(), std::move(ratings[scorer_idx]));
  }
  return {std::move(eval_case.input), std::move(eval_case.expected), std::move(output), std::move(scores),
          std::nullopt, std::move(eval_case.metadata)};
}

std::vector<std::size_t> report_order_of(const Scorers& scorers) {
  std::map<std::string_view, std::size_t> last_of_name;
  for (std::size_t scorer_idx = 0; scorer_idx < scorers.size(); ++scorer_idx) {
    last_of_name.insert_or_assign(scorers[scorer_idx]->name(), scorer_idx);
  }
  std::vector<std::size_t> order;
  order.reserve(last_of_name.size());
  for (const auto& [name, scorer_idx] : last_of_name) order.push_back(scorer_idx);
  return order;
}

// A case whose waiting scorers still have to rate it, owned by its task.
struct CaseInProgress {
  std::size_t case_idx;
  EvalCase eval_case;
  std::string output;
  Ratings ratings;
};

class Run {
 public:
  Run(const Scorers& scorers, std::size_t case_count, std::uint64_t max_parallel)
      : scorers_(std::make_shared<const Scorers>(scorers)),
        // A limit beyond the cases costs nothing more than starting them all.
        limit_(static_cast<std::size_t>(
            std::clamp<std::uint64_t>(max_parallel, 1, std::max<std::size_t>(case_count, 1)))),
        has_waiting_(std::any_of(scorers.begin(), scorers.end(), [](const auto& scorer) { return scorer->waits(); })),
        report_order_(report_order_of(scorers)),
        slots_(case_count) {}

  void run_case(std::size_t case_idx, EvalCase eval_case, EvalTarget& target, bool is_last) {
    while (in_flight_.size() >= limit_) collect(in_flight_.join_next());
    std::string output;
    try {
      output = target.run(eval_case.input);
    } catch (const core::Error& error) {
      // A Ctrl-C inside a Python target arrives as its failure: the run ends.
      runtime::current_cancel_token().throw_if_cancelled();
      slots_[case_idx] = failed_case(std::move(eval_case), error);
      return;
    }
    runtime::current_cancel_token().throw_if_cancelled();
    Ratings ratings(scorers_->size());
    rate_with(*scorers_, eval_case, output, ratings, false);
    // With nothing else to start meanwhile, this thread waits for the
    // model calls itself rather than handing them over.
    if (has_waiting_ && limit_ > 1 && !is_last) {
      CaseInProgress in_progress{case_idx, std::move(eval_case), std::move(output), std::move(ratings)};
      in_flight_.spawn([scorers = scorers_, in_progress = std::move(in_progress)]() mutable {
        rate_with(*scorers, in_progress.eval_case, in_progress.output, in_progress.ratings, true);
        return std::move(in_progress);
      });
      return;
    }
    if (has_waiting_) rate_with(*scorers_, eval_case, output, ratings, true);
    slots_[case_idx] =
        scored_case(std::move(eval_case), std::move(output), *scorers_, report_order_, std::move(ratings));
  }

  std::vector<EvalCaseResult> finish() {
    while (!in_flight_.empty()) collect(in_flight_.join_next());
    return std::move(slots_);
  }

 private:
  // Rates with the scorers that wait (or with those that do not), in list order.
  static void rate_with(const Scorers& scorers, const EvalCase& eval_case, std::string_view output, Ratings& ratings,
                        bool waiting) {
    for (std::size_t scorer_idx = 0; scorer_idx < scorers.size(); ++scorer_idx) {
      if (scorers[scorer_idx]->waits() == waiting) ratings[scorer_idx] = rate(*scorers[scorer_idx], eval_case, output);
    }
  }

  void collect(std::optional<runtime::Completed<CaseInProgress>> completed) {
    CaseInProgress in_progress = std::move(completed->outcome).value();
    runtime::current_cancel_token().throw_if_cancelled();
    slots_[in_progress.case_idx] = scored_case(std::move(in_progress.eval_case), std::move(in_progress.output),
                                               *scorers_, report_order_, std::move(in_progress.ratings));
  }

  std::shared_ptr<const Scorers> scorers_;  // shared with the tasks, which may outlive a failed run
  std::size_t limit_;
  bool has_waiting_;
  std::vector<std::size_t> report_order_;
  std::vector<EvalCaseResult> slots_;  // filled once each, by case index
  runtime::TaskSet<CaseInProgress> in_flight_;  // last: dropped first, cancelling what is left
};

}  // namespace

EvalReport run_eval(std::vector<EvalCase> cases, const std::shared_ptr<EvalTarget>& target, const Scorers& scorers,
                    std::uint64_t max_parallel) {
  Run run(scorers, cases.size(), max_parallel);
  for (std::size_t case_idx = 0; case_idx < cases.size(); ++case_idx) {
    run.run_case(case_idx, std::move(cases[case_idx]), *target, case_idx + 1 == cases.size());
  }
  EvalReport report;
  report.per_case = run.finish();
  report.aggregate = aggregate_eval_report(report.per_case);
  return report;
}

}  // namespace tarnwick::evaluation
