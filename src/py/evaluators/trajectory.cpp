// evaluate_trajectory: Python lists of str or dict entries read into steps,
// then scored natively on the calling thread, with the interpreter lock
// released over long trajectories (the score may take long: the
// subsequence's table grows with the product of the lengths) as the
// long-text metrics release it, so that Ctrl-C stops it.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/json.hpp"
#include "evaluators/evaluators.hpp"
#include "tarnwick/evaluation/trajectory.hpp"

namespace tarnwick::py::evaluators {
namespace {

namespace native = tarnwick::evaluation;

// The steps of a trajectory list, in order: a str is a tool name; a dict
// gives its "tool" (required, a str) and its "input" (optional, any value).
std::vector<native::TrajectoryStep> steps_of(const List& list) {
  std::vector<native::TrajectoryStep> steps;
  for (Py_ssize_t index = 0; index < PyList_Size(list.get()); ++index) {
    const Object entry = Object::borrow(PyList_GetItem(list.get(), index));
    if (PyUnicode_Check(entry.get())) {
      steps.push_back({from_python<std::string>(entry.get()), std::nullopt});
      continue;
    }
    if (!PyDict_Check(entry.get())) throw PendingError(PyExc_ValueError, "trajectory entries must be str or dict");
    const Object tool = dict_value(entry.get(), "tool");
    if (!tool) throw PendingError(PyExc_ValueError, "trajectory dict missing `tool` key");
    native::TrajectoryStep step{from_python<std::string>(tool.get()), std::nullopt};
    if (const Object input = dict_value(entry.get(), "input")) step.input = py_to_json(input.get());
    steps.push_back(std::move(step));
  }
  return steps;
}

// The bytes of the steps' names, each step counted as one byte more: what
// the lock policy measures against its bound for long texts.
std::size_t name_bytes(const std::vector<native::TrajectoryStep>& steps) {
  std::size_t bytes = 0;
  for (const native::TrajectoryStep& step : steps) bytes += step.tool.size() + 1;
  return bytes;
}

double evaluate_trajectory(List actual, List expected, std::string_view policy) {
  const std::vector<native::TrajectoryStep> actual_steps = steps_of(actual);
  const std::vector<native::TrajectoryStep> expected_steps = steps_of(expected);
  const native::TrajectoryPolicy named = native::trajectory_policy_named(policy);
  auto score = [&] { return native::evaluate_trajectory(actual_steps, expected_steps, named); };
  if (name_bytes(actual_steps) + name_bytes(expected_steps) <= kReleaseGilOverLongTexts.release_over_bytes) {
    return score();
  }
  return block_on(score, PyExc_ValueError);
}

}  // namespace

constexpr FunctionEntry kEvaluateTrajectory = function<&evaluate_trajectory, kValueErrors>(
    "evaluate_trajectory",
    "evaluate_trajectory(actual, expected, policy=\"subsequence\")\n--\n\n"
    "Score an agent trajectory against an expected one.\n\n"
    "`actual` and `expected` are lists of tool calls, each a tool name or a\n"
    "dict with a \"tool\" name and an optional \"input\" (kept, never scored).\n"
    "Names are compared exactly. The policies:\n\n"
    "- \"contains_all\": expected calls whose tool was called / len(expected)\n"
    "- \"exact_order\": 1.0 when the names agree position by position, else 0.0\n"
    "- \"subsequence\": longest common subsequence / len(expected) (default)\n"
    "- \"levenshtein\": 1 - edit distance / longer length, over the names\n"
    "  joined by U+001F\n\n"
    "An empty `expected` scores 1.0 under contains_all and subsequence.\n"
    "Returns a float in `[0.0, 1.0]`.",
    "(actual: list[str | dict[str, Any]], expected: list[str | dict[str, Any]], policy: Literal[\"contains_all\", "
    "\"exact_order\", \"subsequence\", \"levenshtein\"]) -> float");

}  // namespace tarnwick::py::evaluators
