// Offline evaluation of a retrieval-augmented pipeline from labelled data.
//
// evaluate_retrieval runs one retriever over queries whose relevant ids are
// known and scores each query by recall at k, reciprocal rank and nDCG at k
// (metrics.hpp), with their plain means. evaluate_generation asks a judge
// chat model two or three yes-or-no questions per generated answer
// (faithfulness to its contexts, relevance to its query and, given a
// reference, correctness) and reports the verdicts and their means.
//
// Both run one task per case on the shared runtime, at most
// max(max_concurrency, 1) at a time (a bound beyond the semaphore's largest
// count is that count; a permit is taken before a task is spawned), and
// return their rows in input order.
//
// Thread safety: any thread; the retriever or judge is called from several
// runtime workers at once. Blocking and cancellation follow the core
// contracts: a cancelled caller stops the cases still running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/core/error.hpp"

namespace tarnwick::core {
class ChatModel;
}  // namespace tarnwick::core

namespace tarnwick::retrieval {

class Retriever;

struct RetrievalEvalCase {
  std::string query;
  std::vector<std::string> relevant_ids;  // used as a set: a repeated id counts once
};

struct QueryEval {
  std::string query;
  double recall = 0.0;
  double mrr = 0.0;  // this query's reciprocal rank
  double ndcg = 0.0;
  // One id per returned document, in the retriever's order and not cut to
  // k; "" for a document without one.
  std::vector<std::string> returned_ids;
};

struct RetrievalEvalReport {
  std::size_t k = 0;
  std::size_t n_queries = 0;
  double recall_macro = 0.0;
  double mrr_macro = 0.0;
  double ndcg_macro = 0.0;
  std::vector<QueryEval> per_query;  // in dataset order
};

// Scores `retriever` over `dataset`, asking k documents per query.
// Throws core::Error: Other "evaluate_retrieval: empty dataset" before any
// call; Other "eval task: {}" with the display text of the first retrieval
// to fail (in the order they finished), whereupon the retrievals still
// running are cancelled and no report is made; Other "eval task join: {}"
// for a task that ended by anything but a core error.
RetrievalEvalReport evaluate_retrieval(std::shared_ptr<Retriever> retriever, std::vector<RetrievalEvalCase> dataset,
                                       std::size_t k, std::uint64_t max_concurrency);

struct GenerationEvalCase {
  std::string query;
  std::string answer;
  std::vector<std::string> contexts;
  std::optional<std::string> reference_answer;  // present even when empty
};

struct CaseEval {
  std::string query;
  double faithfulness = 0.0;
  double answer_relevance = 0.0;
  std::optional<double> correctness;  // absent when the case was not judged for it
};

struct GenerationEvalReport {
  std::size_t n_cases = 0;
  double faithfulness_macro = 0.0;
  double answer_relevance_macro = 0.0;
  std::optional<double> correctness_macro;  // over the cases judged for it; absent when none was
  std::vector<CaseEval> per_case;           // in input order
};

// The judge's system instruction, sent before every question.
inline constexpr std::string_view kJudgeInstruction =
    "You are a strict evaluator. Reply with exactly one digit: 1 if the criterion is met, 0 if it is not. "
    "No explanation. No punctuation.";

// One yes-or-no question: the instruction and `prompt`, at temperature 0
// with at most 8 reply tokens; the reply read by parse_binary_verdict, or
// the judge's failure. A cancelled call is thrown, not returned.
std::variant<double, core::Error> judge_binary(core::ChatModel& judge, std::string prompt);

// Judges every case: faithfulness, then relevance, then (when the case has a
// reference answer and `skip_correctness` is false) correctness, one after
// another under one permit. A failed judgement scores 0.0 and emits a
// warning event (target "tarnwick_retrieval::evaluation"), so a passing
// outage is seen. Throws core::Error: Other "evaluate_generation: empty
// cases" before any call; Other "evaluate_generation: all {} judge calls
// failed (first: {})" when not one judgement came back (an outage would
// otherwise read as a report of unfaithful answers), the first failure in
// input order; Other "eval task join: {}" for a task that ended by anything
// but a verdict, the other cases then cancelled.
GenerationEvalReport evaluate_generation(std::shared_ptr<core::ChatModel> judge, std::vector<GenerationEvalCase> cases,
                                         std::uint64_t max_concurrency, bool skip_correctness);

}  // namespace tarnwick::retrieval
