// retrieve_concurrent and rerank_concurrent: one component, many inputs.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "binding/dict.hpp"
#include "bridge.hpp"
#include "documents/documents.hpp"
#include "retrieval/evaluation.hpp"
#include "retrieval/extract.hpp"
#include "tarnwick/retrieval/concurrent.hpp"

namespace tarnwick::py::retrieval {
namespace {

using tarnwick::retrieval::DocumentsOrError;

// One element per slot, in input order: its documents as dicts, or {"error":
// text}. With `fail_fast` the first failed slot in input order raises
// RuntimeError instead; every input has run by then.
Object slot_list(std::vector<DocumentsOrError> slots, bool fail_fast) {
  // The scan for failures comes before any Python object is built, so a call that raises converts
  // no documents. For slots of documents, error A, documents, error B it throws A and B is
  // dropped; without `fail_fast` the same slots give four elements, the second and fourth being
  // error dicts.
  if (fail_fast) {
    for (const DocumentsOrError& slot : slots) {
      if (const auto* error = std::get_if<core::Error>(&slot)) throw item_failure(*error);
    }
  }
  // PyList_New leaves its slots null, so the list has to stay private to this function until the
  // loop has filled each index. An exception halfway frees it through `list`, which CPython allows
  // for a part-filled list. No slots give an empty list.
  Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(slots.size())));
  if (!list) throw PythonErrorSet{};
  for (std::size_t index = 0; index < slots.size(); ++index) {
    Object element;
    // The pointer is non-const so that the documents can be moved out of the slot instead of
    // copied; `slots` was taken by value and is not read again after this.
    if (auto* documents = std::get_if<std::vector<core::Document>>(&slots[index])) {
      element = documents::docs_to_py(std::move(*documents));
    } else {
      element = Object::steal(error_item(std::get<core::Error>(slots[index])));
      if (!element) throw PythonErrorSet{};
    }
    // PyList_SetItem steals the reference it is given, hence release(): without it the element
    // would be dropped twice.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(index), element.release());
  }
  return list;
}

// The queries arrive as native strings, so only the retriever is left to resolve here. Results
// come back from block_on as one vector and become Python objects in slot_list, once the native
// run has ended.
Object retrieve_concurrent(const Object& retriever, std::vector<std::string> queries, std::uint64_t k,
                           std::uint64_t max_concurrency, bool fail_fast) {
  // Only the native share is moved into the run; the reference to the Python retriever that
  // retriever_in took stays in `extracted` until this function returns. An unsupported object
  // raises TypeError here, before any query runs.
  ExtractedRetriever extracted = extract_retriever(retriever.get());
  // The lambda captures by reference and moves from what it captures, so it can be called only
  // once and has to finish before this frame ends.
  return slot_list(block_on([&] {
                     return tarnwick::retrieval::retrieve_concurrent(std::move(extracted.retriever),
                                                                     std::move(queries),
                                                                     static_cast<std::size_t>(k), max_concurrency);
                   }),
                   fail_fast);
}

// A (query, candidates) tuple or a {"query", "candidates"} dict.
tarnwick::retrieval::RerankPair read_pair(PyObject* element) {
  // Both pointers are borrowed from the element in either branch; ownership starts only at the two
  // holds below, and nothing is converted before them.
  PyObject* query = nullptr;
  PyObject* candidates = nullptr;
  // PyTuple_Check accepts subclasses, so a named tuple with two fields is read by position. A
  // two-element list matches neither branch and is refused.
  if (PyTuple_Check(element)) {
    // With the length fixed at two, both PyTuple_GetItem calls below are in range and need no null
    // check.
    if (PyTuple_Size(element) != 2) throw PendingError(PyExc_ValueError, "tuple pair must be (query, candidates)");
    query = PyTuple_GetItem(element, 0);
    candidates = PyTuple_GetItem(element, 1);
  } else if (PyDict_Check(element)) {
    // An absent key is reported as ValueError, not KeyError. The query is looked up first, so an
    // empty dict reports only the missing 'query'.
    query = documents::own_item(element, "query");
    if (query == nullptr) throw PendingError(PyExc_ValueError, "missing 'query'");
    candidates = documents::own_item(element, "candidates");
    if (candidates == nullptr) throw PendingError(PyExc_ValueError, "missing 'candidates'");
  } else {
    throw PendingError(PyExc_ValueError, "each pair must be a dict {query, candidates} or a tuple");
  }
  // Owned while converting: the conversions may run Python code.
  const Object held_query = Object::borrow(query);
  // This second hold has to come before the query is converted: code run by that conversion could
  // delete 'candidates' from the dict, and the bare pointer would then dangle.
  const Object held_candidates = Object::borrow(candidates);
  std::string query_text = from_python<std::string>(held_query.get());
  // A tuple or generator of documents is refused, while an empty list passes this check.
  if (!PyList_Check(held_candidates.get())) {
    throw PendingError(PyExc_ValueError, "'candidates' must be a list of doc dicts");
  }
  return {std::move(query_text), documents::docs_from_py(List(Object::borrow(held_candidates.get())))};
}

// Pairs are converted one by one into native values first, so the parallel run works on copies and
// later changes to the Python list do not reach it.
Object rerank_concurrent(const Object& reranker, const List& pairs, std::uint64_t top_k,
                         std::uint64_t max_concurrency, bool fail_fast) {
  // Resolved before the pairs are read, so a wrong reranker is reported ahead of a malformed pair.
  std::shared_ptr<core::Reranker> native = extract_reranker(reranker.get());
  std::vector<tarnwick::retrieval::RerankPair> native_pairs;
  const Py_ssize_t initial_length = PyList_Size(pairs.get());
  // The length is read again at each step because read_pair may run Python code that shrinks the
  // list. If 5 pairs are cut to 3 during the first step, the loop ends after index 2 and the
  // output has 3 slots. Pairs appended meanwhile are not read, since the index stays below the
  // starting length.
  for (Py_ssize_t index = 0; index < std::min(initial_length, PyList_Size(pairs.get())); ++index) {
    const Object element = Object::borrow(PyList_GetItem(pairs.get(), index));
    native_pairs.push_back(read_pair(element.get()));
  }
  return slot_list(block_on([&] {
                     return tarnwick::retrieval::rerank_concurrent(std::move(native), std::move(native_pairs),
                                                                   static_cast<std::size_t>(top_k), max_concurrency);
                   }),
                   fail_fast);
}

}  // namespace

// The text up to the "--" marker is what CPython exposes as the signature, so it has to keep its
// form. The C++ function declares no defaults; top_k=10 and the others stand in this text.
constexpr FunctionEntry kRerankConcurrent = function<&rerank_concurrent>(
    "rerank_concurrent",
    "rerank_concurrent(reranker, pairs, top_k=10, max_concurrency=8, fail_fast=False)\n--\n\n"
    "Runs a single reranker against N (query, candidates) pairs in parallel, with at\n"
    "most `max_concurrency` rerank calls in flight. The output is aligned 1:1 with\n"
    "`pairs`. Per-pair failures are isolated by default: the failed pair's slot\n"
    "becomes {\"error\": \"...\"}. `fail_fast=True` raises on the first error: every pair\n"
    "still runs to its end, then the first failed pair in input order raises\n"
    "RuntimeError.\n\n"
    "Distinct from `EnsembleReranker` (N rerankers fused on one pair): this is the\n"
    "evaluation and batch-rerank path of one reranker over many independent inputs.\n"
    "`pairs` is a list of {\"query\": str, \"candidates\": [doc dict, ...]} dicts or\n"
    "(query, candidates) tuples.\n\n"
    "    pairs = [{\"query\": case[\"query\"], \"candidates\": case[\"hits\"]} for case in eval_set]\n"
    "    reranked = rerank_concurrent(reranker, pairs, top_k=10, max_concurrency=8)",
    "(reranker: Reranker, pairs: list[dict[str, Any] | tuple[str, _Documents]], top_k: int, max_concurrency: int, "
    "fail_fast: Literal[False]) -> list[list[Document] | ErrorItem]\n"
    "(reranker: Reranker, pairs: list[dict[str, Any] | tuple[str, _Documents]], top_k: int, max_concurrency: int, "
    "fail_fast: Required[Literal[True]]) -> list[list[Document]]\n"
    "(reranker: Reranker, pairs: list[dict[str, Any] | tuple[str, _Documents]], top_k: Required[int], "
    "max_concurrency: Required[int], fail_fast: Required[Literal[True]]) -> list[list[Document]]\n"
    "(reranker: Reranker, pairs: list[dict[str, Any] | tuple[str, _Documents]], top_k: int, max_concurrency: int, "
    "fail_fast: bool) -> list[list[Document] | ErrorItem]");

// The typed signatures tie the return type to `fail_fast`: True gives document lists alone,
// because slot_list raises before it could place an error dict, while False or a bool known only
// at run time may give ErrorItem slots too.
constexpr FunctionEntry kRetrieveConcurrent = function<&retrieve_concurrent>(
    "retrieve_concurrent",
    "retrieve_concurrent(retriever, queries, k=10, max_concurrency=8, fail_fast=False)\n--\n\n"
    "Runs a single retriever against N caller-supplied queries concurrently, with at\n"
    "most `max_concurrency` retrieve calls in flight. The output is aligned 1:1 with\n"
    "`queries`. Per-query failures are isolated by default: the failed query's slot\n"
    "becomes {\"error\": \"...\"}. `fail_fast=True` raises on the first error: every\n"
    "query still runs to its end, then the first failed query in input order raises\n"
    "RuntimeError.\n\n"
    "Distinct from `MultiQueryRetriever` (a model expands one query into variants)\n"
    "and `EnsembleRetriever` (several retrievers on one query): this is the\n"
    "evaluation and batch path of one retriever over many caller queries.\n\n"
    "    results = retrieve_concurrent(retriever, [case[\"query\"] for case in eval_set],\n"
    "                                  max_concurrency=16)\n"
    "    for query, hits in zip(eval_set, results):\n"
    "        print(hits[\"error\"] if isinstance(hits, dict) else hits[0][\"content\"])",
    "(retriever: Retriever, queries: Sequence[str], k: int, max_concurrency: int, fail_fast: Literal[False]) -> "
    "list[list[Document] | ErrorItem]\n"
    "(retriever: Retriever, queries: Sequence[str], k: int, max_concurrency: int, fail_fast: "
    "Required[Literal[True]]) -> list[list[Document]]\n"
    "(retriever: Retriever, queries: Sequence[str], k: Required[int], max_concurrency: Required[int], fail_fast: "
    "Required[Literal[True]]) -> list[list[Document]]\n"
    "(retriever: Retriever, queries: Sequence[str], k: int, max_concurrency: int, fail_fast: bool) -> "
    "list[list[Document] | ErrorItem]");

}  // namespace tarnwick::py::retrieval
