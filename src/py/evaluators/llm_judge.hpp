// LlmJudge of `tarnwick.evaluators`: a chat model's verdict on a prediction
// against a reference answer, as {"score": float, "reasoning": str}. Both
// methods wait for the model with the interpreter lock released.
#pragma once

#include <memory>

#include "binding/bind.hpp"
#include "hidden_references.hpp"
#include "tarnwick/evaluation/llm_judge.hpp"

namespace tarnwick::py::evaluators {

struct LlmJudge {
  std::shared_ptr<const evaluation::LlmJudge> native;
  SourceObjects sources;  // the chat object, so that a cycle through its request hook is collected

  static const ClassDef& definition();
  int traverse(visitproc visit, void* arg) const { return sources.traverse(visit, arg); }
  void clear() { sources.clear(); }
};

}  // namespace tarnwick::py::evaluators

namespace tarnwick::py {

// {"score": the 32-bit score widened, "reasoning": str}, in that order.
template <>
struct ToPython<evaluation::JudgeScore> {
  static PyObject* convert(const evaluation::JudgeScore& verdict);
};

}  // namespace tarnwick::py
