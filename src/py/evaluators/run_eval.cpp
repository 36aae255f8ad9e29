// run_eval: every argument is read with the lock held (any failure raises
// before the target is first called); the run then waits with the lock
// released, the target taking it back for each call on this same thread.
#include "evaluators/run_eval.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/json.hpp"
#include "bridge.hpp"
#include "callback.hpp"
#include "providers/extract.hpp"
#include "tarnwick/evaluation/harness.hpp"
#include "tarnwick/evaluation/llm_judge.hpp"

namespace tarnwick::py::evaluators {
namespace {

using Scorers = std::vector<std::shared_ptr<const evaluation::Scorer>>;

// The Python callable as the run's target: the case's input in, a str out.
class PythonTarget final : public evaluation::EvalTarget {
 public:
  explicit PythonTarget(PyObject* callable) : call_(std::make_shared<const PyRef>(PyRef::borrow(callable))) {}

  std::string run(std::string_view input) override {
    try {
      return call_(input);
    } catch (const CallbackError& failure) {
      const char* step = failure.stage() == CallbackStage::kResult ? "target return type" : "target threw";
      throw core::Error::other(fmt::format("{}: {}", step, failure.what()));
    }
  }

 private:
  Callback<std::string(std::string_view)> call_;
};

// The value under `key`, or null when the key is absent (None is a value).
PyObject* item(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemWithError(dict, interned_str(key));
  if (value == nullptr && PyErr_Occurred() != nullptr) throw PythonErrorSet{};
  return value;
}

// The same, with None counting as absent.
PyObject* optional_item(PyObject* dict, const char* key) {
  PyObject* value = item(dict, key);
  return value == Py_None ? nullptr : value;
}

std::optional<std::string> optional_text(PyObject* dict, const char* key) {
  PyObject* value = optional_item(dict, key);
  if (value == nullptr) return std::nullopt;
  return from_python<std::string>(value);
}

PyObject* required_item(PyObject* dict, const char* key, const char* missing) {
  PyObject* value = item(dict, key);
  if (value == nullptr) throw PendingError(PyExc_ValueError, missing);
  return value;
}

evaluation::EvalCase read_case(PyObject* object) {
  if (!PyDict_Check(object)) throw PendingError(PyExc_ValueError, "each case must be a dict");
  evaluation::EvalCase eval_case;
  eval_case.input = from_python<std::string>(required_item(object, "input", "case missing `input`"));
  eval_case.expected = optional_text(object, "expected");
  if (PyObject* metadata = optional_item(object, "metadata")) eval_case.metadata = py_to_json(metadata);
  return eval_case;
}

std::shared_ptr<const evaluation::Scorer> read_scorer(PyObject* object) {
  if (!PyDict_Check(object)) throw PendingError(PyExc_ValueError, "each scorer must be a dict");
  const std::string name = from_python<std::string>(required_item(object, "name", "scorer missing `name`"));
  if (name == "exact_match") return std::make_shared<const evaluation::ExactMatchScorer>();
  if (name == "jaccard") return std::make_shared<const evaluation::JaccardScorer>();
  if (name == "levenshtein") return std::make_shared<const evaluation::LevenshteinScorer>();
  if (name == "contains_all") {
    PyObject* required = required_item(object, "required", "contains_all scorer needs `required`");
    return std::make_shared<const evaluation::ContainsAllScorer>(from_python<std::vector<std::string>>(required));
  }
  if (name == "regex") {
    PyObject* pattern = required_item(object, "pattern", "regex scorer needs `pattern`");
    return std::make_shared<const evaluation::RegexScorer>(from_python<std::string>(pattern));
  }
  if (name == "llm_judge") {
    std::shared_ptr<core::ChatModel> model =
        providers::extract_chat_model(required_item(object, "model", "llm_judge scorer needs `model`"));
    std::optional<std::string> criteria = optional_text(object, "criteria");
    std::optional<std::string> scorer_name = optional_text(object, "scorer_name");
    auto judge = std::make_shared<const evaluation::LlmJudge>(std::move(model), std::move(criteria));
    return std::make_shared<const evaluation::LlmJudgeScorer>(scorer_name ? std::move(*scorer_name) : "llm_judge",
                                                              std::move(judge));
  }
  throw PendingError(PyExc_ValueError,
                     fmt::format("unknown scorer `{}` (valid: exact_match, jaccard, levenshtein, contains_all, "
                                 "regex, llm_judge)",
                                 name));
}

// Each item of a list, read in order; the size is read again at every step,
// since reading an item may run Python code that changes the list.
template <class Read>
auto read_items(const List& list, Read&& read) {
  std::vector<decltype(read(nullptr))> values;
  values.reserve(static_cast<std::size_t>(PyList_Size(list.get())));
  for (Py_ssize_t index = 0; index < PyList_Size(list.get()); ++index) {
    const Object element = Object::borrow(PyList_GetItem(list.get(), index));
    values.push_back(read(element.get()));
  }
  return values;
}

Object run_eval(const List& cases, const Object& target, const List& scorers, std::uint64_t max_parallel) {
  std::vector<evaluation::EvalCase> eval_cases = read_items(cases, read_case);
  Scorers run_scorers = read_items(scorers, read_scorer);
  auto python_target = std::make_shared<PythonTarget>(target.get());
  std::string report = block_on([&] {
    return evaluation::run_eval(std::move(eval_cases), python_target, run_scorers, max_parallel).to_json();
  });
  const Object json = checked_object(PyImport_ImportModule("json"));
  Object loaded = checked_object(py_json_loads(json.get(), std::move(report)));
  if (!PyDict_Check(loaded.get())) throw PendingError(PyExc_RuntimeError, "report wasn't a dict");
  return loaded;
}

}  // namespace

constexpr FunctionEntry kRunEval = function<&run_eval>(
    "run_eval",
    "run_eval(cases, target, scorers, max_parallel=4)\n--\n\n"
    "Run a golden-dataset eval against a target callable.\n\n"
    "Returns a dict with `per_case` (one dict per case, in order) and\n"
    "`aggregate` (`n_cases`, `n_errors` and `means`, each scorer's mean over\n"
    "the cases without error).\n\n"
    "Each case is a dict with `input` (str) and optionally `expected` (str)\n"
    "and `metadata` (any value). `target` is called with the input string and\n"
    "returns a string; an exception it raises is recorded as that case's\n"
    "error and does not abort the run. Scorers are dicts:\n"
    "{\"name\": \"exact_match\"}, {\"name\": \"jaccard\"}, {\"name\": \"levenshtein\"},\n"
    "{\"name\": \"contains_all\", \"required\": [\"a\", \"b\"]},\n"
    "{\"name\": \"regex\", \"pattern\": \"\\\\d+\"} and\n"
    "{\"name\": \"llm_judge\", \"model\": chat_model, \"criteria\": None, \"scorer_name\": None}.\n"
    "At most `max_parallel` cases (default 4) are in progress at once.\n\n"
    "    >>> cases = [{\"input\": \"2+2?\", \"expected\": \"4\"},\n"
    "    ...          {\"input\": \"Capital of France?\", \"expected\": \"Paris\"}]\n"
    "    >>> report = run_eval(cases, answer, [{\"name\": \"exact_match\"}, {\"name\": \"jaccard\"}])\n"
    "    >>> print(report[\"aggregate\"][\"means\"])");

}  // namespace tarnwick::py::evaluators
