// run_eval: every argument is read with the lock held (any failure raises
// before the target is first called); the run then waits with the lock
// released, the target taking it back for each call on this same thread.
// The report is built as dicts directly: writing it as JSON for json.loads
// to read back cost more than the whole run of the string scorers.
#include "evaluators/run_eval.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/awaitable.hpp"
#include "binding/json.hpp"
#include "bridge.hpp"
#include "callback.hpp"
#include "documents/documents.hpp"
#include "providers/extract.hpp"
#include "tarnwick/evaluation/harness.hpp"
#include "tarnwick/evaluation/llm_judge.hpp"
#include "tarnwick/evaluation/report_shape.hpp"

namespace tarnwick::py::evaluators {
namespace {

using Scorers = std::vector<std::shared_ptr<const evaluation::Scorer>>;

// The Python callable as the run's target: the case's input in, a str out.
// A coroutine function's call is awaited within an awaited run, on the loop
// that awaits it (callback.hpp), and fails as the plain function would.
struct TargetConversions : CallbackConversions {
  static constexpr bool kAwaitsInAwaitedCalls = true;
};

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
  Callback<std::string(std::string_view), TargetConversions> call_;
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
    if (!scorer_name) return evaluation::make_llm_judge_scorer(std::move(model), std::move(criteria));
    return std::make_shared<const evaluation::LlmJudgeScorer>(
        std::move(*scorer_name), std::make_shared<const evaluation::LlmJudge>(std::move(model), std::move(criteria)));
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

// The report as json.loads would read EvalReport::to_json, without the text:
// the same shape (report_shape.hpp) as dicts with their keys in the same
// order, floats for scores and means (None when not finite), the metadata
// as it passed through JSON.
class ReportDicts {
 public:
  Object convert(const evaluation::EvalReport& report) {
    // No Python code runs while the dicts are built, and none of them can be
    // garbage yet: collections started by their allocations (tens of
    // thousands of them for a large run) would only walk them.
    const documents::CollectorPause pause;
    evaluation::shape_report(report, *this);
    return std::move(result_);
  }

  // The form that shape_report fills (see report_shape.hpp).
  void begin_report() { open_.push_back({checked_object(PyDict_New()), Object()}); }
  void end_report() {
    result_ = std::move(open_.back().dict);
    open_.pop_back();
  }
  void begin_cases(std::size_t count) {
    per_case_ = checked_object(PyList_New(static_cast<Py_ssize_t>(count)));
    case_idx_ = 0;
  }
  void end_cases() { set(key_of(evaluation::ReportKey::kPerCase), per_case_); }
  // Dicts of a fixed shape are copies of a template with the values set in
  // place: copying a small dict's keys costs less than inserting them.
  void begin_case(const evaluation::EvalCaseResult& result) {
    open_.push_back({result.error ? checked_object(PyDict_New()) : checked_object(PyDict_Copy(case_shape_.get())),
                     Object()});
  }
  void end_case() {
    Object dict = std::move(open_.back().dict);
    open_.pop_back();
    if (PyList_SetItem(per_case_.get(), static_cast<Py_ssize_t>(case_idx_++), dict.release()) != 0) {
      throw PythonErrorSet{};
    }
  }
  void begin(evaluation::ReportKey key) { open_.push_back({checked_object(PyDict_New()), key_of(key)}); }
  void begin_named(std::size_t place, const std::string& name) {
    open_.push_back({checked_object(PyDict_Copy(score_shape_.get())), name_key(place, name)});
  }
  void end() {
    Level level = std::move(open_.back());
    open_.pop_back();
    set(level.key, level.dict);
  }
  void text(evaluation::ReportKey key, std::string_view value) { set(key_of(key), checked_object(to_python(value))); }
  void optional_text(evaluation::ReportKey key, const std::optional<std::string>& value) {
    set(key_of(key), value ? checked_object(to_python(*value)) : Object::borrow(Py_None));
  }
  void json(evaluation::ReportKey key, const core::Json& value) { set(key_of(key), checked_object(json_to_py(value))); }
  void count(evaluation::ReportKey key, std::uint64_t value) { set(key_of(key), checked_object(to_python(value))); }
  void score(evaluation::ReportKey key, double value) { set(key_of(key), number(value)); }
  void named_score(const std::string& name, double value) { set(checked_object(key_text_to_py(name)), number(value)); }

 private:
  struct Level {
    Object dict;
    Object key;  // under which the dict goes into the one below
  };

  static Object key(evaluation::ReportKey key) {
    return Object::steal(interned_str(std::string(evaluation::report_key_name(key)).c_str()));
  }
  const Object& key_of(evaluation::ReportKey key) const { return keys_[static_cast<std::size_t>(key)]; }
  // Cases list the same names at the same places, almost always: the str
  // made for a place is kept while the name there stays the same.
  const Object& name_key(std::size_t place, const std::string& name) {
    if (place >= name_keys_.size()) name_keys_.resize(place + 1);
    auto& [cached_name, key] = name_keys_[place];
    if (!key || cached_name != name) {
      key = checked_object(key_text_to_py(name));
      cached_name = name;
    }
    return key;
  }
  // Pass-or-fail scores share two float objects, as immutable values may.
  Object number(double value) const {
    if (!std::isfinite(value)) return Object::borrow(Py_None);
    if (value == 0.0 && !std::signbit(value)) return zero_;
    if (value == 1.0) return one_;
    return checked_object(PyFloat_FromDouble(value));
  }
  // Sets `key` in the innermost open dict.
  void set(const Object& key, const Object& value) {
    if (PyDict_SetItem(open_.back().dict.get(), key.get(), value.get()) != 0) throw PythonErrorSet{};
  }

  Object shape(std::initializer_list<evaluation::ReportKey> keys) const {
    const Object dict = checked_object(PyDict_New());
    for (const evaluation::ReportKey member : keys) {
      if (PyDict_SetItem(dict.get(), key_of(member).get(), Py_None) != 0) throw PythonErrorSet{};
    }
    return dict;
  }

  std::array<Object, evaluation::kReportKeyCount> keys_ = [] {
    std::array<Object, evaluation::kReportKeyCount> made;
    for (std::size_t key_idx = 0; key_idx < made.size(); ++key_idx) {
      made[key_idx] = key(static_cast<evaluation::ReportKey>(key_idx));
    }
    return made;
  }();
  Object zero_ = checked_object(PyFloat_FromDouble(0.0)), one_ = checked_object(PyFloat_FromDouble(1.0));
  Object case_shape_ = shape({evaluation::ReportKey::kInput, evaluation::ReportKey::kExpected,
                              evaluation::ReportKey::kOutput, evaluation::ReportKey::kScores,
                              evaluation::ReportKey::kMetadata});
  Object score_shape_ = shape({evaluation::ReportKey::kExplanation, evaluation::ReportKey::kScore});
  std::vector<std::pair<std::string, Object>> name_keys_;
  std::vector<Level> open_;
  Object per_case_;
  std::size_t case_idx_ = 0;
  Object result_;
};

Object run_eval(const List& cases, const Object& target, const List& scorers, std::uint64_t max_parallel) {
  std::vector<evaluation::EvalCase> eval_cases = read_items(cases, read_case);
  Scorers run_scorers = read_items(scorers, read_scorer);
  auto python_target = std::make_shared<PythonTarget>(target.get());
  const evaluation::EvalReport report = block_on(
      [&] { return evaluation::run_eval(std::move(eval_cases), python_target, run_scorers, max_parallel); });
  return ReportDicts().convert(report);
}

Object arun_eval(const List& cases, const Object& target, const List& scorers, std::uint64_t max_parallel) {
  return awaitable(
      [eval_cases = read_items(cases, read_case), run_scorers = read_items(scorers, read_scorer),
       python_target = std::make_shared<PythonTarget>(target.get()),
       max_parallel]() mutable {
        return evaluation::run_eval(std::move(eval_cases), python_target, run_scorers, max_parallel);
      },
      [](evaluation::EvalReport&& report) { return ReportDicts().convert(report).release(); });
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
    "    >>> print(report[\"aggregate\"][\"means\"])",
    "(cases: _EvalCases, target: Callable[[str], str], scorers: list[dict[str, Any]], max_parallel: int) -> "
    "EvalReport");

constexpr FunctionEntry kArunEval = function<&arun_eval>(
    "arun_eval",
    "arun_eval(cases, target, scorers, max_parallel=4)\n--\n\n"
    "Awaitable run_eval: the same report. A target that is a coroutine function is awaited\n"
    "on the caller's event loop.",
    "(cases: _EvalCases, target: Callable[[str], str | Awaitable[str]], scorers: list[dict[str, Any]], "
    "max_parallel: int) -> Coroutine[Any, Any, EvalReport]");

}  // namespace tarnwick::py::evaluators
