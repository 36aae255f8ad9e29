// synthesize_eval_cases: the seed dicts read with the lock held, then one
// model call with the lock released, then the new cases as dicts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "evaluators/evaluators.hpp"
#include "providers/extract.hpp"
#include "tarnwick/evaluation/case_synthesis.hpp"

namespace tarnwick::py::evaluators {
namespace {

namespace native = tarnwick::evaluation;

// The seeds in list order: dicts with a str "input" and an optional str (or
// None) "expected"; other keys are ignored.
std::vector<native::EvalCase> seeds_of(const List& seeds) {
  // Everything is copied into C++ values here, so the later model call needs none of the Python
  // dicts.
  std::vector<native::EvalCase> cases;
  cases.reserve(static_cast<std::size_t>(PyList_Size(seeds.get())));
  // The size is read again on each turn: a dict lookup can run a key's own __eq__, and a list that
  // shrank meanwhile must not be read past its end.
  for (Py_ssize_t index = 0; index < PyList_Size(seeds.get()); ++index) {
    const Object seed = Object::borrow(PyList_GetItem(seeds.get(), index));
    // Also secures the precondition of dict_value. Subclasses of dict pass.
    if (!PyDict_Check(seed.get())) throw PendingError(PyExc_ValueError, "each seed must be a dict");
    const Object input = dict_value(seed.get(), "input");
    // Only an absent key is caught here; a present None goes on to the string conversion.
    if (!input) throw PendingError(PyExc_ValueError, "seed missing `input`");
    native::EvalCase synthesized{from_python<std::string>(input.get()), std::nullopt, core::BoxedJson()};
    const Object expected = dict_value(seed.get(), "expected");
    // An absent key and an explicit None both leave `expected` as nullopt.
    if (expected && !expected.is_none()) synthesized.expected = from_python<std::string>(expected.get());
    cases.push_back(std::move(synthesized));
  }
  return cases;
}

// A case without an expected answer gets no "expected" key at all, rather than None: {"input":
// "What is 2+2?"} stays a dict of one entry.
Object cases_to_py(const std::vector<native::EvalCase>& cases) {
  Object list = Object::steal(PyList_New(0));
  if (!list) throw PythonErrorSet{};
  for (const native::EvalCase& synthesized : cases) {
    const Object dict = synthesized.expected
                            ? dict_of({{"input", synthesized.input}, {"expected", *synthesized.expected}})
                            : dict_of({{"input", synthesized.input}});
    // PyList_Append takes its own reference, so the one held by `dict` is still released at the
    // end of each turn.
    if (PyList_Append(list.get(), dict.get()) != 0) throw PythonErrorSet{};
  }
  return list;
}

// Seeds are read before the model is extracted, so a malformed seed raises without the model being
// looked at or asked. The lambda may capture by reference because block_on hands back the result
// while these locals are still alive; it uses C++ values only, which is what permits running it
// without the lock. Building the result dicts needs the lock again and therefore waits until
// block_on has returned.
Object synthesize_eval_cases(List seeds, Object model, std::uint64_t target_count, std::optional<std::string> criteria) {
  const std::vector<native::EvalCase> cases = seeds_of(seeds);
  const std::shared_ptr<core::ChatModel> chat_model = providers::extract_chat_model(model.get());
  const std::vector<native::EvalCase> synthesized =
      block_on([&] { return native::synthesize_eval_cases(chat_model, cases, target_count, criteria); });
  return cases_to_py(synthesized);
}

}  // namespace

constexpr FunctionEntry kSynthesizeEvalCases = function<&synthesize_eval_cases>(
    "synthesize_eval_cases",
    "synthesize_eval_cases(seeds, model, target_count, criteria=None)\n--\n\n"
    "Synthesise additional eval cases from a few seeds.\n\n"
    "`seeds` is a list of dicts with a text \"input\" and an optional text\n"
    "\"expected\"; `model` is any tarnwick chat model; `target_count` is the\n"
    "number of new cases wanted: you may receive fewer, since cases that\n"
    "repeat a seed (ignoring letter case and surrounding white space) and\n"
    "cases with an empty input are dropped. `criteria` is an optional\n"
    "plain-language constraint passed to the model. The model is asked once.\n\n"
    "Returns a list of dicts shaped like the seeds, without the seeds\n"
    "themselves: concatenate the two to form the combined dataset.\n\n"
    "    seeds = [{\"input\": \"What is 2+2?\", \"expected\": \"4\"},\n"
    "             {\"input\": \"What is 3*5?\", \"expected\": \"15\"}]\n"
    "    new = synthesize_eval_cases(seeds, model, 10, criteria=\"integer arithmetic only\")\n"
    "    dataset = seeds + new",
    "(seeds: _EvalCases, model: ChatModel, target_count: int, criteria: str | None) -> list[EvalCase]");

}  // namespace tarnwick::py::evaluators
