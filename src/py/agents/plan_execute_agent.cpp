// PlanAndExecuteAgent: a planner model and per-step ReactAgents, from Python.
#include <algorithm>
#include <utility>

#include "agents/delegating.hpp"
#include "agents/helpers.hpp"
#include "binding/awaitable.hpp"
#include "binding/convert.hpp"
#include "binding/dict.hpp"
#include "providers/extract.hpp"
#include "tools/extract.hpp"

namespace tarnwick::py::agents {

namespace {

// The dict keys named in this text are the ones result_to_dict writes, so a renamed key has to
// change in both places.
constexpr std::string_view kPlanAndExecuteAgentDoc =
    "An agent that works in two phases: a planner model emits a numbered list of\n"
    "steps, then a per-step `ReactAgent` executes each step in sequence, seeing the\n"
    "task, the whole plan and the outputs of the earlier steps. Planner and executor\n"
    "may be different models, so that a cheap model plans and a capable one executes.\n"
    "\n"
    "    agent = PlanAndExecuteAgent(planner, executor, tools=[search])\n"
    "    result = agent.invoke(\"Compare the two reports\")\n"
    "    result[\"plan\"]          # list of step texts\n"
    "    result[\"steps\"]         # list of {\"step\": ..., \"output\": ...}\n"
    "    result[\"final_answer\"]  # the last step's output";

// Needs the interpreter lock, as it makes Python objects throughout. A result without steps still
// gives a "steps" key, holding an empty list.
Object result_to_dict(const tarnwick::agents::PlanExecuteResult& result) {
  Object steps = checked_object(PyList_New(0));
  for (const tarnwick::agents::PlanStepOutput& step : result.steps) {
    const Object entry = dict_of({{"step", step.step}, {"output", step.output}});
    // PyList_Append takes a reference of its own, so `entry` keeps and drops its own at the end of
    // each turn; a release here would leak the dict. On failure Python's error is already set, and
    // the throw only carries it out.
    if (PyList_Append(steps.get(), entry.get()) != 0) throw PythonErrorSet{};
  }
  return dict_of({{"plan", result.plan}, {"steps", std::move(steps)}, {"final_answer", result.final_answer}});
}

}  // namespace

// Fills a mutable native agent field by field, then freezes it behind a pointer to const.
// Alongside, `sources` gathers the Python object behind each model and tool, and the wrapper is
// returned with both. An exception on the way leaves nothing behind, as the half-built agent is
// held only by this function.
PlanAndExecuteAgent PlanAndExecuteAgent::create(Object planner, std::optional<Object> executor,
                                                std::optional<List> tools, std::optional<std::string> planner_system,
                                                std::optional<std::string> executor_system, std::uint64_t max_steps,
                                                std::uint32_t max_iterations_per_step) {
  auto agent = std::make_shared<tarnwick::agents::PlanAndExecuteAgent>();
  SourceObjects sources;
  providers::ExtractedChatModel extracted_planner = providers::extract_chat_model_with_source(planner.get());
  agent->planner = extracted_planner.model;
  // The source is cloned and the model copied, not moved, because the whole of `extracted_planner`
  // may be moved into the executor's place just below. Moving either here would leave an agent
  // without an executor of its own with an empty one.
  sources.add(extracted_planner.source.clone(), extracted_planner.model);
  // Without an executor the planner's model runs the steps: a second hold of it.
  providers::ExtractedChatModel extracted_executor =
      executor ? providers::extract_chat_model_with_source(executor->get()) : std::move(extracted_planner);
  agent->executor = extracted_executor.model;
  // The last use of the extracted executor, so both halves can be moved; the agent took its copy
  // of the model one line earlier.
  sources.add(std::move(extracted_executor.source), std::move(extracted_executor.model));
  if (tools) {
    const Py_ssize_t initial_length = PyList_Size(tools->get());
    // The bound is taken afresh on each turn: if extracting a tool shrinks a list of 3 to 1, the
    // loop stops after index 0, and items added meanwhile are not read.
    for (Py_ssize_t index = 0; index < std::min(initial_length, PyList_Size(tools->get())); ++index) {
      PyObject* element = PyList_GetItem(tools->get(), index);
      std::shared_ptr<core::Tool> tool = py::tools::extract_tool(element);
      // The handle is copied into `sources` before the next line moves it away. Unlike
      // extract_tool_list, this loop records an object listed twice both times.
      sources.add(PyRef::borrow(element), tool);
      agent->tools.push_back(std::move(tool));
    }
  }
  // An omitted planner prompt leaves the native agent's own value in place. The executor prompt is
  // optional in the native agent too, so its absence is passed on as it is.
  if (planner_system) agent->planner_system = std::move(*planner_system);
  agent->executor_system = std::move(executor_system);
  agent->max_steps = max_steps;
  agent->max_iterations_per_step = max_iterations_per_step;
  std::shared_ptr<const tarnwick::agents::PlanAndExecuteAgent> shared = std::move(agent);
  // Binding uses `shared`, so it has to come before the return moves that pointer out.
  sources.bind(shared);
  return PlanAndExecuteAgent(std::move(shared), std::move(sources));
}

// The lambda holds its own handle to the native agent and owns the task text, so the run does not
// depend on this wrapper's fields. The dict is built only after run_agent has returned, on the
// calling thread.
Object PlanAndExecuteAgent::invoke(std::string task) const {
  const tarnwick::agents::PlanExecuteResult result =
      run_agent([agent = agent_, task = std::move(task)] { return agent->invoke(task); });
  return result_to_dict(result);
}

// Split in two: the first function does the native run, the second turns its result into a Python
// object. Keep Python calls out of the first. The second gives up its reference with release, so
// whoever receives the pointer owns it.
Object PlanAndExecuteAgent::ainvoke(std::string task) const {
  return awaitable([agent = agent_, task = std::move(task)] { return agent->invoke(task); },
                   [](tarnwick::agents::PlanExecuteResult&& result) { return result_to_dict(result).release(); });
}

const ClassDef& PlanAndExecuteAgent::definition() {
  using Bind = Bind<PlanAndExecuteAgent>;
  // A function-local static is built once, on the first call, and the reference returned stays
  // valid from then on. The defaults a Python caller gets are those in the constructor's signature
  // text, such as max_steps=7; create itself has none.
  static const ClassDef definition = Bind::class_def(kModule, "PlanAndExecuteAgent", kPlanAndExecuteAgentDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&PlanAndExecuteAgent::create>(
          "(planner, executor=None, tools=None, planner_system=None, executor_system=None, max_steps=7, "
          "max_iterations_per_step=5)",
          "(planner: ChatModel, executor: ChatModel | None, tools: list[Tool] | None, planner_system: str | None, "
          "executor_system: str | None, max_steps: int, max_iterations_per_step: int)"),
      Bind::method<&PlanAndExecuteAgent::invoke>("invoke", "invoke($self, task)\n--\n\n"
          "Has the planner write a numbered plan for `task`, runs each step with a fresh agent\n"
          "over the executor model and the tools, and returns {\"plan\", \"steps\", \"final_answer\"}:\n"
          "the steps, each step's output, and the last step's output. Raises RuntimeError when a\n"
          "model call or an executor agent fails.",
          "(task: str) -> PlanResult"),
      Bind::method<&PlanAndExecuteAgent::ainvoke>("ainvoke", "ainvoke($self, task)\n--\n\n"
          "Awaitable invoke: the same result dict, or the same exception, with the event\n"
          "loop free while the run goes on. Cancelling the task cancels the run.",
          "(task: str) -> Coroutine[Any, Any, PlanResult]"),
      Bind::repr<&PlanAndExecuteAgent::repr>(),
  });
  return definition;
}

}  // namespace tarnwick::py::agents
