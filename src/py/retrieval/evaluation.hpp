// The batch and evaluation functions of `tarnwick.retrieval`: one retriever
// or reranker over many inputs (retrieve_concurrent, rerank_concurrent) and
// the offline scoring of retrieval and of generated answers
// (evaluate_retrieval, evaluate_generation). Each converts every input
// before it releases the lock, so a bad item late in a list costs no call,
// runs the native fan-out with the lock released, and builds its result
// after taking the lock back.
//
// REQUIRES: the interpreter lock, as for every bound function.
#pragma once

#include "binding/bind.hpp"

namespace tarnwick::py::retrieval {

extern const FunctionEntry kRetrieveConcurrent;
extern const FunctionEntry kRerankConcurrent;
extern const FunctionEntry kEvaluateRetrieval;
extern const FunctionEntry kEvaluateGeneration;

}  // namespace tarnwick::py::retrieval
