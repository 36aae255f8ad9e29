// evaluate_retrieval and evaluate_generation: offline scores from labelled data.
#include <algorithm>

#include <fmt/format.h>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/dict.hpp"
#include "bridge.hpp"
#include "documents/documents.hpp"
#include "providers/extract.hpp"
#include "retrieval/evaluation.hpp"
#include "retrieval/extract.hpp"
#include "tarnwick/retrieval/evaluation.hpp"

namespace tarnwick::py::retrieval {
namespace {

// Calls read(item) for each element of `list`, its length read again before
// each step and never past the length it had at the start.
template <class Read>
void for_each_element(const List& list, Read read) {
  // The starting length is the upper bound, so a list that grows while it is read cannot prolong
  // the loop.
  const Py_ssize_t initial_length = PyList_Size(list.get());
  for (Py_ssize_t index = 0; index < std::min(initial_length, PyList_Size(list.get())); ++index) {
    // `element` keeps the item alive while read() runs, even if Python code called from there
    // removes it from the list. The callback gets a bare pointer that is good only for that call.
    const Object element = Object::borrow(PyList_GetItem(list.get(), index));
    read(element.get());
  }
}

// The value of a required key, converted; ValueError "missing '{key}'".
template <class T>
T required(PyObject* dict, const char* key) {
  // Null stands for an absent key only. A key present with the value None goes on to from_python,
  // which decides whether the type accepts it.
  PyObject* value = documents::own_item(dict, key);
  if (value == nullptr) throw PendingError(PyExc_ValueError, fmt::format("missing '{}'", key));
  const Object held = Object::borrow(value);  // converting may run Python code
  return from_python<T>(held.get());
}

// Builds the per-row lists of both reports, one element per row in the same order. Rows are passed
// as non-const references so that `convert` may move strings out of them, which leaves them spent
// afterwards.
template <class Row, class Convert>
Object row_list(std::vector<Row>& rows, Convert convert) {
  Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) throw PythonErrorSet{};
  for (std::size_t index = 0; index < rows.size(); ++index) {
    // PyList_SetItem takes over the reference that release() gives up. If `convert` throws, the
    // slots not yet filled are still null and the list is freed as it stands.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(index), convert(rows[index]).release());
  }
  return list;
}

// ---- evaluate_retrieval ---------------------------------------------------------

std::shared_ptr<tarnwick::retrieval::Retriever> evaluated_retriever(PyObject* object) {
  // Uses a narrower role than extract_retriever does, so a retriever accepted by
  // retrieve_concurrent may be refused here with TypeError. Only the native share is returned; the
  // Python reference in `extracted` is dropped, and the caller's own argument keeps the object
  // alive.
  std::optional<ExtractedRetriever> extracted = retriever_in(kEvaluatedRetrieverRole, object);
  if (!extracted) throw PendingError(PyExc_TypeError, "retriever must be VectorRetriever or RerankingRetriever");
  return std::move(extracted->retriever);
}

tarnwick::retrieval::RetrievalEvalCase read_dataset_entry(PyObject* entry) {
  if (!PyDict_Check(entry)) throw PendingError(PyExc_ValueError, "each dataset entry must be a dict");
  // Read into a local ahead of the ids, so an entry lacking both keys reports missing 'query'.
  std::string query = required<std::string>(entry, "query");
  return {std::move(query), required<std::vector<std::string>>(entry, "relevant_ids")};
}

Object evaluate_retrieval(const Object& retriever, const List& dataset, std::uint64_t k,
                          std::uint64_t max_concurrency) {
  // The retriever is resolved before the dataset is read, so its TypeError comes ahead of any
  // complaint about an entry.
  std::shared_ptr<tarnwick::retrieval::Retriever> native = evaluated_retriever(retriever.get());
  std::vector<tarnwick::retrieval::RetrievalEvalCase> cases;
  // Each entry becomes a native case before block_on starts. An exception from read_dataset_entry
  // leaves through for_each_element and discards the cases read so far.
  for_each_element(dataset, [&](PyObject* entry) { cases.push_back(read_dataset_entry(entry)); });
  // The retriever and the cases are moved into the run and are empty afterwards; what follows may
  // use only the report.
  tarnwick::retrieval::RetrievalEvalReport report = block_on([&] {
    return tarnwick::retrieval::evaluate_retrieval(std::move(native), std::move(cases), static_cast<std::size_t>(k),
                                                   max_concurrency);
  });
  // Runs after block_on has returned, since it creates Python objects. The query and the id list
  // are moved out of each row, the scores copied.
  Object rows = row_list(report.per_query, [](tarnwick::retrieval::QueryEval& row) {
    return DictBuilder()
        .put("query", std::move(row.query))
        .put("recall", row.recall)
        .put("mrr", row.mrr)
        .put("ndcg", row.ndcg)
        .put("returned_ids", std::move(row.returned_ids))
        .release();
  });
  // The totals are copied from the native report, not computed again from the rows; `k` and
  // `n_queries` too are the report's values and not the arguments.
  return DictBuilder()
      .put("k", static_cast<std::uint64_t>(report.k))
      .put("n_queries", static_cast<std::uint64_t>(report.n_queries))
      .put("recall_macro", report.recall_macro)
      .put("mrr_macro", report.mrr_macro)
      .put("ndcg_macro", report.ndcg_macro)
      .put("per_query", std::move(rows))
      .release();
}

// ---- evaluate_generation --------------------------------------------------------

tarnwick::retrieval::GenerationEvalCase read_case(PyObject* entry) {
  if (!PyDict_Check(entry)) throw PendingError(PyExc_ValueError, "each case must be a dict");
  tarnwick::retrieval::GenerationEvalCase read;
  // Keys are read in the order query, answer, contexts, and the first one missing or of a wrong
  // type ends the case, so only one problem is reported at a time.
  read.query = required<std::string>(entry, "query");
  read.answer = required<std::string>(entry, "answer");
  read.contexts = required<std::vector<std::string>>(entry, "contexts");
  // Absent: no reference. Present, it must be a str (None included is refused).
  if (documents::own_item(entry, "reference_answer") != nullptr) {
    // Reached only when the key exists, so the "missing" error of required() does not arise from
    // an absent reference; a conversion error still does.
    read.reference_answer = required<std::string>(entry, "reference_answer");
  }
  return read;
}

// Follows the same path as evaluate_retrieval: resolve the component, read the input, run
// natively, build dicts. `skip_correctness` goes only to the native run, so a malformed
// `reference_answer` is refused even when correctness is skipped.
Object evaluate_generation(const Object& judge, const List& cases, std::uint64_t max_concurrency,
                           bool skip_correctness) {
  // Done before the cases are read, so an object that is no chat model fails first.
  std::shared_ptr<core::ChatModel> native = providers::extract_chat_model(judge.get());
  std::vector<tarnwick::retrieval::GenerationEvalCase> native_cases;
  for_each_element(cases, [&](PyObject* entry) { native_cases.push_back(read_case(entry)); });
  tarnwick::retrieval::GenerationEvalReport report = block_on([&] {
    return tarnwick::retrieval::evaluate_generation(std::move(native), std::move(native_cases), max_concurrency,
                                                    skip_correctness);
  });
  // Only the query is echoed from the input; answer, contexts and reference are left out of the
  // rows, so callers match rows to cases by position.
  Object rows = row_list(report.per_case, [](tarnwick::retrieval::CaseEval& row) {
    return DictBuilder()
        .put("query", std::move(row.query))
        .put("faithfulness", row.faithfulness)
        .put("answer_relevance", row.answer_relevance)
        .put("correctness", row.correctness)
        .release();
  });
  // `rows` is moved in last, after the macro scores, and the finished dict is handed over by
  // release().
  return DictBuilder()
      .put("n_cases", static_cast<std::uint64_t>(report.n_cases))
      .put("faithfulness_macro", report.faithfulness_macro)
      .put("answer_relevance_macro", report.answer_relevance_macro)
      .put("correctness_macro", report.correctness_macro)
      .put("per_case", std::move(rows))
      .release();
}

}  // namespace

// The keys named in this text repeat those put by evaluate_retrieval and read by
// read_dataset_entry; renaming one there means changing it here as well.
constexpr FunctionEntry kEvaluateRetrieval = function<&evaluate_retrieval>(
    "evaluate_retrieval",
    "evaluate_retrieval(retriever, dataset, k=10, max_concurrency=8)\n--\n\n"
    "Evaluate a retriever against a labeled dataset of (query, relevant_ids).\n"
    "Returns a dict with `recall_macro` / `mrr_macro` / `ndcg_macro` /\n"
    "`n_queries` / `k` and a `per_query` list. `dataset` items shape:\n"
    "`{\"query\": str, \"relevant_ids\": [str]}`.",
    "(retriever: EvaluatedRetriever, dataset: list[dict[str, Any]], k: int, max_concurrency: int) -> RetrievalReport");

// The "?" after reference_answer marks the one key read_case treats as optional; the other three
// raise ValueError when absent.
constexpr FunctionEntry kEvaluateGeneration = function<&evaluate_generation>(
    "evaluate_generation",
    "evaluate_generation(judge, cases, max_concurrency=8, skip_correctness=False)\n--\n\n"
    "Judge-model evaluation of generated answers: faithfulness to the contexts,\n"
    "relevance to the query and, where a case has a `reference_answer` (and\n"
    "`skip_correctness` is False), correctness against it. At most\n"
    "`max_concurrency` cases are judged at once. Returns macro-averaged scores with\n"
    "a `per_case` breakdown, rows in input order; `correctness` is None where it\n"
    "was not judged. A judgement whose call fails scores 0.0 and is logged as a\n"
    "warning; when every judge call fails, RuntimeError is raised instead.\n\n"
    "The judge may be any chat model; use a cheap one, as every case costs two or\n"
    "three judge calls. `cases` shape:\n"
    "`[{\"query\": str, \"answer\": str, \"contexts\": [str], \"reference_answer\"?: str}]`.",
    "(judge: ChatModel, cases: list[dict[str, Any]], max_concurrency: int, skip_correctness: bool) -> "
    "GenerationReport");

}  // namespace tarnwick::py::retrieval
