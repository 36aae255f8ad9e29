// Generation evaluation: each case judged in a task of its own, its two or
// three questions one after another.
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "eval_fan_out.hpp"
#include "model_step.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/retrieval/evaluation.hpp"
#include "tarnwick/retrieval/metrics.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::retrieval {
namespace {

constexpr char kTraceTarget[] = "tarnwick_retrieval::evaluation";
// The prompts ask for a bare 1 or 0, so a very short reply is enough.
constexpr std::uint32_t kJudgeMaxTokens = 8;

// A case's verdicts with what its failed judgements were.
struct JudgedCase {
  CaseEval scores;
  // Both counts are summed over the cases to tell an answer judged bad from a judge that could not
  // be reached, since either scores 0.0.
  std::size_t calls = 0;
  std::size_t failed_calls = 0;
  std::optional<core::Error> first_failure;
};

std::string relevance_prompt(const GenerationEvalCase& entry) {
  return fmt::format(
      "QUERY:\n{}\n\nANSWER:\n{}\n\nCriterion: the ANSWER directly addresses the QUERY (not off-topic, not evasive). "
      "Reply 1 if it does, 0 otherwise.",
      entry.query, entry.answer);
}

// The reference comes as its own argument because it is optional in the case; judge_case checks
// that it is there.
std::string correctness_prompt(const GenerationEvalCase& entry, std::string_view reference) {
  return fmt::format(
      "QUERY:\n{}\n\nREFERENCE ANSWER:\n{}\n\nCANDIDATE ANSWER:\n{}\n\nCriterion: the CANDIDATE conveys the same "
      "essential information as the REFERENCE (paraphrase + extra detail OK; missing or wrong information NOT ok). "
      "Reply 1 if equivalent, 0 otherwise.",
      entry.query, reference, entry.answer);
}

// One judgement of a case: its verdict, or 0.0 with the failure noted.
double judged(core::ChatModel& judge, std::string prompt, JudgedCase& judged_case, std::size_t case_index,
              const char* criterion) {
  // Counted before the outcome is known, so failed calls are part of the total they are compared
  // with.
  ++judged_case.calls;
  auto verdict = judge_binary(judge, std::move(prompt));
  if (const double* score = std::get_if<double>(&verdict)) return *score;
  const core::Error& failure = std::get<core::Error>(verdict);
  TARNWICK_WARN(kTraceTarget, "judge call failed; judgement scored 0.0", {"case", case_index},
                {"criterion", criterion}, {"error", std::string_view(failure.what())});
  ++judged_case.failed_calls;
  if (!judged_case.first_failure) judged_case.first_failure = failure;
  return 0.0;
}

// Makes two judge calls, or three when the case has a reference answer and correctness is not
// skipped. A failed call does not stop the next one, so a case can mix real verdicts with zeros.
JudgedCase judge_case(core::ChatModel& judge, const GenerationEvalCase& entry, std::size_t case_index,
                      bool skip_correctness) {
  JudgedCase judged_case;
  CaseEval& scores = judged_case.scores;
  scores.query = entry.query;
  scores.faithfulness =
      judged(judge, faithfulness_prompt(entry.contexts, entry.answer), judged_case, case_index, "faithfulness");
  scores.answer_relevance = judged(judge, relevance_prompt(entry), judged_case, case_index, "answer_relevance");
  // When this is skipped, correctness stays unset instead of becoming 0.0, which keeps the case
  // out of that average.
  if (entry.reference_answer && !skip_correctness) {
    scores.correctness =
        judged(judge, correctness_prompt(entry, *entry.reference_answer), judged_case, case_index, "correctness");
  }
  return judged_case;
}

}  // namespace

// Gives a core error back as a value, which judged turns into a 0.0 verdict. A kCancelled error is
// rethrown only if the current token is cancelled too; otherwise it counts as an ordinary failed
// call.
std::variant<double, core::Error> judge_binary(core::ChatModel& judge, std::string prompt) {
  try {
    const core::ChatResponse reply = judge.invoke(model_step_messages(std::string(kJudgeInstruction), std::move(prompt)),
                                                  model_step_options(kJudgeMaxTokens));
    return parse_binary_verdict(reply.message.text());
  } catch (const core::Error& error) {
    // The evaluation's own cancellation is not a verdict on this answer.
    if (error.kind() == core::ErrorKind::kCancelled && runtime::current_cancel_token().is_cancelled()) throw;
    return error;
  }
}

GenerationEvalReport evaluate_generation(std::shared_ptr<core::ChatModel> judge, std::vector<GenerationEvalCase> cases,
                                         std::uint64_t max_concurrency, bool skip_correctness) {
  // With no cases, the check for total failure would compare 0 with 0 and then read a null
  // first_failure.
  if (cases.empty()) throw core::Error::other("evaluate_generation: empty cases");
  std::vector<JudgedCase> judged_cases;
  try {
    judged_cases = run_cases_until_failure<JudgedCase>(cases.size(), max_concurrency, [&](std::size_t index) {
      return judge_case(*judge, cases[index], index, skip_correctness);
    });
  } catch (const runtime::Cancelled&) {
    // Cancellation leaves in its own form, here and for core errors of kind kCancelled below, so
    // the caller can tell it from a failed evaluation.
    throw;
  } catch (const core::Error& error) {
    if (error.kind() == core::ErrorKind::kCancelled) throw;
    throw core::Error::other(fmt::format("eval task join: {}", error.what()));
  } catch (...) {
    throw core::Error::other(fmt::format("eval task join: {}", core::describe_exception(std::current_exception())));
  }

  std::size_t calls = 0;
  std::size_t failed_calls = 0;
  const core::Error* first_failure = nullptr;
  GenerationEvalReport report;
  report.per_case.reserve(judged_cases.size());
  for (JudgedCase& judged_case : judged_cases) {
    calls += judged_case.calls;
    failed_calls += judged_case.failed_calls;
    // Points into judged_cases, which must stay alive and unresized until the message below is
    // built. Moving out the scores does not touch it. The failure is the first in case order, not
    // in time.
    if (first_failure == nullptr && judged_case.first_failure) first_failure = &*judged_case.first_failure;
    report.per_case.push_back(std::move(judged_case.scores));
  }
  // Throws only when no judgement succeeded, as a report of zeros would then say nothing about the
  // answers. For two cases with two calls each, 4 failures of 4 throw, while 3 of 4 give a report
  // with three zeros.
  if (failed_calls == calls) {
    throw core::Error::other(fmt::format("evaluate_generation: all {} judge calls failed (first: {})", calls,
                                         first_failure->what()));
  }

  report.n_cases = report.per_case.size();
  double correctness_sum = 0.0;
  std::size_t correctness_count = 0;
  for (const CaseEval& row : report.per_case) {
    report.faithfulness_macro += row.faithfulness;
    report.answer_relevance_macro += row.answer_relevance;
    // Averaged over the cases that have a verdict, not over n_cases: 1.0, unset and 0.0 give 1.0 /
    // 2 = 0.5.
    if (row.correctness) {
      correctness_sum += *row.correctness;
      ++correctness_count;
    }
  }
  // Failed judgements weigh in here as 0.0, so a partial outage lowers these averages.
  report.faithfulness_macro /= static_cast<double>(report.n_cases);
  report.answer_relevance_macro /= static_cast<double>(report.n_cases);
  // With no correctness verdict at all, the macro is left as the report was created, and nothing
  // is divided by zero.
  if (correctness_count > 0) report.correctness_macro = correctness_sum / static_cast<double>(correctness_count);
  return report;
}

}  // namespace tarnwick::retrieval
