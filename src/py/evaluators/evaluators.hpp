// The functions and classes of `tarnwick.evaluators`, each declared in the
// file of its own kind: metrics.cpp (string, JSON, Luhn and vector metrics),
// pairwise.cpp, pii_scrubber.cpp, trajectory.cpp, case_synthesis.cpp.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/bind.hpp"
#include "binding/dict.hpp"
#include "hidden_references.hpp"

namespace tarnwick::resilience {
class PiiScrubber;
}  // namespace tarnwick::resilience

namespace tarnwick::evaluation {
class PairwiseEvaluator;
}  // namespace tarnwick::evaluation

namespace tarnwick::py::evaluators {

// The __module__ of the submodule's classes.
inline constexpr const char kModule[] = "tarnwick.evaluators";

extern const FunctionEntry kExactMatch;
extern const FunctionEntry kExactMatchStrict;
extern const FunctionEntry kLevenshtein;
extern const FunctionEntry kLevenshteinRatio;
extern const FunctionEntry kJaccardSimilarity;
extern const FunctionEntry kRegexMatch;
extern const FunctionEntry kJsonValidity;
extern const FunctionEntry kEmbeddingCosine;
extern const FunctionEntry kContainsAll;
extern const FunctionEntry kContainsAny;
extern const FunctionEntry kLuhnValid;
extern const FunctionEntry kEvaluateTrajectory;
extern const FunctionEntry kSynthesizeEvalCases;

// A chat model that picks the better of two answers. Built whole by the
// constructor (criteria, then the model) and never changed; compare() runs
// with the lock released, on any number of threads at once.
class PairwiseEvaluator {
 public:
  static const ClassDef& definition();
  static PairwiseEvaluator create(Object model, std::optional<std::string> criteria);

  const std::shared_ptr<const evaluation::PairwiseEvaluator>& evaluator() const noexcept { return evaluator_; }

  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  PairwiseEvaluator(std::shared_ptr<const evaluation::PairwiseEvaluator> evaluator, SourceObjects sources)
      : evaluator_(std::move(evaluator)), sources_(std::move(sources)) {}

  std::shared_ptr<const evaluation::PairwiseEvaluator> evaluator_;
  SourceObjects sources_;  // the model object it was built over
};

// The system's PII scrubber with a caller's choice of patterns. It yields
// its scrubber in the PII-scrubber role (PiiScrubbingChat takes it).
class PiiScrubber {
 public:
  static const ClassDef& definition();

  explicit PiiScrubber(std::shared_ptr<const resilience::PiiScrubber> scrubber) : scrubber_(std::move(scrubber)) {}
  const std::shared_ptr<const resilience::PiiScrubber>& scrubber() const noexcept { return scrubber_; }

 private:
  std::shared_ptr<const resilience::PiiScrubber> scrubber_;
};

// dict[key] (a new reference), or an empty Object when the key is absent; a
// failing lookup raises its error. REQUIRES: `dict` is a dict.
inline Object dict_value(PyObject* dict, const char* key) {
  const Object key_object = Object::steal(PyUnicode_FromString(key));
  if (!key_object) throw PythonErrorSet{};
  PyObject* value = PyDict_GetItemWithError(dict, key_object.get());
  if (value == nullptr && PyErr_Occurred() != nullptr) throw PythonErrorSet{};
  return Object::borrow(value);
}

}  // namespace tarnwick::py::evaluators
