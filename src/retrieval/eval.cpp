// Retrieval evaluation: each case's query retrieved and scored in a task of
// its own.
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "eval_fan_out.hpp"
#include "tarnwick/retrieval/evaluation.hpp"
#include "tarnwick/retrieval/metrics.hpp"
#include "tarnwick/retrieval/retriever.hpp"

namespace tarnwick::retrieval {
namespace {

QueryEval evaluate_query(Retriever& retriever, const RetrievalEvalCase& entry, const IdSet& relevant, std::size_t k) {
  std::vector<core::Document> documents;
  try {
    documents = retriever.retrieve(entry.query, k);
  } catch (const core::Error& error) {
    // The prefix marks a failure of the retriever itself; exceptions of other types pass through
    // and get the "eval task join" prefix in evaluate_retrieval.
    throw core::Error::other(fmt::format("eval task: {}", error.what()));
  }
  QueryEval row;
  row.query = entry.query;
  row.returned_ids.reserve(documents.size());
  // A document without an id still takes its place as an empty string, so those after it keep
  // their ranks in the metrics.
  for (core::Document& document : documents) row.returned_ids.push_back(document.id ? std::move(*document.id) : "");
  row.recall = recall_at_k(row.returned_ids, relevant, k);
  row.mrr = reciprocal_rank(row.returned_ids, relevant, k);
  row.ndcg = ndcg_at_k(row.returned_ids, relevant, k);
  return row;
}

}  // namespace

RetrievalEvalReport evaluate_retrieval(std::shared_ptr<Retriever> retriever, std::vector<RetrievalEvalCase> dataset,
                                       std::size_t k, std::uint64_t max_concurrency) {
  // An empty dataset would otherwise end in averages divided by zero.
  if (dataset.empty()) throw core::Error::other("evaluate_retrieval: empty dataset");
  // Built before the tasks start and only read by them. Ids listed twice for a case collapse into
  // one.
  std::vector<IdSet> relevant_sets;
  relevant_sets.reserve(dataset.size());
  for (const RetrievalEvalCase& entry : dataset) {
    relevant_sets.emplace_back(entry.relevant_ids.begin(), entry.relevant_ids.end());
  }
  RetrievalEvalReport report;
  report.k = k;
  try {
    report.per_query = run_cases_until_failure<QueryEval>(dataset.size(), max_concurrency, [&](std::size_t index) {
      return evaluate_query(*retriever, dataset[index], relevant_sets[index], k);
    });
  } catch (const core::Error&) {
    // Already worded by evaluate_query, so it must not get the join prefix below.
    throw;
  } catch (const runtime::Cancelled&) {
    throw;
  } catch (...) {
    throw core::Error::other(fmt::format("eval task join: {}", core::describe_exception(std::current_exception())));
  }
  // Rows in dataset order, so a query asked twice keeps both of its places.
  report.n_queries = report.per_query.size();
  // Each query weighs the same however many relevant ids it has: recalls of 1.0 and 0.5 average to
  // 0.75.
  for (const QueryEval& row : report.per_query) {
    report.recall_macro += row.recall;
    report.mrr_macro += row.mrr;
    report.ndcg_macro += row.ndcg;
  }
  const auto count = static_cast<double>(report.n_queries);
  report.recall_macro /= count;
  report.mrr_macro /= count;
  report.ndcg_macro /= count;
  return report;
}

}  // namespace tarnwick::retrieval
