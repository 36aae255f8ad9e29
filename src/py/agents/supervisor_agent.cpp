// SupervisorAgent: a supervisor model over worker ReactAgents, from Python.
#include <utility>

#include "agents/agents.hpp"
#include "agents/delegating.hpp"
#include "agents/helpers.hpp"
#include "binding/awaitable.hpp"
#include "binding/convert.hpp"
#include "binding/instance.hpp"
#include "providers/extract.hpp"

namespace tarnwick::py::agents {

namespace {

// Becomes the class's docstring through class_def below, so its wording is what Python users read
// in help().
constexpr std::string_view kSupervisorAgentDoc =
    "A supervisor chat model that delegates to named worker `ReactAgent`s through the\n"
    "`handoff` tool and gives its answer through the `finish` tool, which ends the run.";

}  // namespace

SupervisorAgent SupervisorAgent::create(Object model, Dict workers, std::optional<std::string> system_prompt,
                                        std::uint32_t max_hops) {
  // The model is extracted before the workers are looked at, so when both arguments are bad, the
  // model's error is the one raised.
  providers::ExtractedChatModel extracted = providers::extract_chat_model_with_source(model.get());
  SourceObjects sources;
  sources.add(std::move(extracted.source), extracted.model);

  tarnwick::agents::WorkerTable table;
  // The dict is read whole under the lock, with no Python code running.
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  // PyDict_Next lends key and value without giving a new reference, and it needs the dict to stay
  // unchanged during the walk. A step added to this loop must therefore not run Python code that
  // could alter `workers`.
  while (PyDict_Next(workers.get(), &position, &key, &value)) {
    std::string name = from_python<std::string>(key);
    // The type test has to come first: borrow_count can be read only once the object is known to
    // be a ReactAgent. A worker that is exclusively borrowed at this moment is refused with the
    // same ValueError as an object of the wrong type.
    if (!is_instance<ReactAgent>(value) || Instance<ReactAgent>::of(value)->borrow_count == kExclusivelyBorrowed) {
      throw PendingError(PyExc_ValueError, "worker must be a ReactAgent");
    }
    const Shared<ReactAgent> worker = Shared<ReactAgent>::take(value);
    // Each worker is recorded twice: `sources` pairs the Python object with its native agent,
    // while `table` maps the name to the native agent alone, which is what the supervisor is built
    // from.
    sources.add(PyRef::borrow(value), worker->native());
    table.insert_or_assign(std::move(name), worker->native());
  }

  tarnwick::agents::SupervisorConfig config;
  config.system_prompt = std::move(system_prompt);
  config.max_hops = max_hops;
  auto agent = std::make_shared<const tarnwick::agents::SupervisorAgent>(std::move(extracted.model),
                                                                         std::move(table), std::move(config));
  // bind takes the finished agent, so it must come after make_shared and before both values are
  // moved into the returned object.
  sources.bind(agent);
  return SupervisorAgent(std::move(agent), std::move(sources));
}

Object SupervisorAgent::invoke(std::string user) const {
  // The callable copies the agent's shared_ptr, so the native agent outlives the run even if the
  // Python object goes away. It moves `user` out when it runs, so it can deliver the text only
  // once.
  const core::AgentState final_state =
      run_agent([agent = agent_, user = std::move(user)]() mutable { return agent->invoke(std::move(user)); });
  return agent_result_to_dict(final_state);
}

Object SupervisorAgent::ainvoke(std::string user) const {
  // The first callable produces the native state and the second turns it into the dict, giving up
  // its reference to the awaitable through release().
  return awaitable([agent = agent_, user = std::move(user)]() mutable { return agent->invoke(std::move(user)); },
                   [](core::AgentState&& final_state) { return agent_result_to_dict(final_state).release(); });
}

const ClassDef& SupervisorAgent::definition() {
  using Bind = Bind<SupervisorAgent>;
  // A function-local static is built on the first call and shared by later ones, so callers may
  // keep the returned reference.
  static const ClassDef definition = Bind::class_def(kModule, "SupervisorAgent", kSupervisorAgentDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&SupervisorAgent::create>("(model, workers, system_prompt=None, max_hops=6)",
          "(model: ChatModel, workers: dict[str, ReactAgent], system_prompt: str | None, max_hops: int)"),
      Bind::method<&SupervisorAgent::invoke>("invoke", "invoke($self, user)\n--\n\n"
          "Runs the supervisor on the user's turn: it hands work to the workers and ends with\n"
          "`finish`. Returns {\"iterations\", \"messages\"}, the supervisor's own conversation; a\n"
          "worker's failure reaches the supervisor as a tool error. Raises RuntimeError when the\n"
          "run fails: the supervisor's model fails, or the run reaches the graph's step limit.",
          "(user: str) -> AgentResult"),
      Bind::method<&SupervisorAgent::ainvoke>("ainvoke", "ainvoke($self, user)\n--\n\n"
          "Awaitable invoke: the same result dict, or the same exception, with the event\n"
          "loop free while the run goes on. Cancelling the task cancels the run.",
          "(user: str) -> Coroutine[Any, Any, AgentResult]"),
      Bind::method<&SupervisorAgent::worker_names>("worker_names",
                                                   "worker_names($self)\n--\n\n"
                                                   "The names of the workers, as a new list (in no fixed order).",
          "() -> list[str]"),
  });
  return definition;
}

}  // namespace tarnwick::py::agents
