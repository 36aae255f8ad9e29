// ReactAgent: the tool-calling agent from Python.
#include <utility>
#include <vector>

#include "agents/agents.hpp"
#include "agents/helpers.hpp"
#include "bridge.hpp"
#include "providers/extract.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py::agents {

namespace {

constexpr std::string_view kReactAgentDoc =
    "A prebuilt tool-calling agent of the ReAct kind.\n"
    "Give it a chat model and a list of tools; `invoke(user_message)` runs the tool-call loop until the model stops.";

// The first line and the "--" line after it are the form from which CPython takes a text
// signature; the help text starts after the blank line. The other method texts here open the same
// way.
constexpr const char kStreamDoc[] =
    "stream($self, user)\n--\n\n"
    "Runs the agent on `user` and yields one dict per event, each with a \"type\":\n"
    "iteration_start (iteration), llm_message (message), tool_call_start (call_id, name,\n"
    "arguments), tool_call_result (call_id, name, result, is_error, duration_ms), final\n"
    "(iterations, messages) or max_iterations_reached (iterations, messages). Iteration ends\n"
    "after final or max_iterations_reached.\n\n"
    "    for event in agent.stream(\"what is 2+3\"):\n"
    "        print(event[\"type\"])";

// The 256 and 64 in this text are kAgentTokenCapacity and kAgentEventCapacity written out by hand,
// so a change to either constant has to be made here as well.
constexpr const char kStreamTokensDoc[] =
    "stream_tokens($self, user)\n--\n\n"
    "The token-streaming variant of `stream`: the same events, plus token_delta events\n"
    "({\"type\": \"token_delta\", \"text\": ...}) during each model turn, for chat interfaces\n"
    "that show the reply as it grows. Its buffer holds 256 events rather than 64, because\n"
    "token deltas can arrive faster than Python drains them.";

}  // namespace

// Collects the model and tools with their Python objects, checks the tool names, and only then
// builds the native agent, so a bad list or a name clash raises ValueError before any agent
// exists.
ReactAgent ReactAgent::create(Object model, List tools, std::optional<std::string> system_prompt,
                              std::uint32_t max_iterations) {
  providers::ExtractedChatModel extracted = providers::extract_chat_model_with_source(model.get());
  SourceObjects sources;
  // The source is finished with and moves, but the model is copied, since the agent's constructor
  // below still needs it.
  sources.add(std::move(extracted.source), extracted.model);
  // One object listed twice passes this step as two handles to one tool. The name check that
  // follows throws its map away: it is run only for the error it raises, which is given to Python
  // as ValueError.
  std::vector<std::shared_ptr<core::Tool>> native_tools = extract_tool_list(tools, kReactAgentToolsText, sources);
  // Two different tools of one name are a mistake of the caller's.
  block_on([&native_tools] { tarnwick::agents::tool_map_of(native_tools); }, PyExc_ValueError);

  // Of these settings the prompt and the iteration limit come from the caller; the tool
  // concurrency is fixed at 16 for agents made here.
  tarnwick::agents::ReactAgentConfig config;
  config.system_prompt = std::move(system_prompt);
  config.max_iterations = max_iterations;
  config.tool_concurrency = kToolConcurrency;
  // Made const from the start, unlike the plan-and-execute agent, because everything it needs goes
  // through the constructor. This is the last use of the extracted model, so it moves.
  auto agent = std::make_shared<const tarnwick::agents::ReactAgent>(std::move(extracted.model), native_tools,
                                                                    std::move(config));
  // Ties the recorded Python objects to the finished agent; it must precede the return, which
  // moves both `agent` and `sources` away.
  sources.bind(agent);
  return ReactAgent(std::move(agent), std::move(sources));
}

// The lambda is mutable because it moves the user text into the agent, so it is good for one call
// only: a second would send an emptied string. It owns a handle to the agent for the length of the
// run.
Object ReactAgent::invoke(std::string user) const {
  const core::AgentState final_state =
      run_agent([agent = agent_, user = std::move(user)]() mutable { return agent->invoke(std::move(user)); });
  return agent_result_to_dict(final_state);
}

// The same one-shot run as in invoke, followed by the same conversion, so both forms return dicts
// of one shape. The converter receives the final state only when the run has succeeded, and passes
// on ownership of the new dict.
Object ReactAgent::ainvoke(std::string user) const {
  return awaitable([agent = agent_, user = std::move(user)]() mutable { return agent->invoke(std::move(user)); },
                   [](core::AgentState&& final_state) { return agent_result_to_dict(final_state).release(); });
}

// Differs from a plain stream in the producer it asks for, one tied to the event loop running at
// the time of this call. It must therefore be called from code running on that loop.
AgentEventStream ReactAgent::astream(std::string user) const {
  return start_stream(std::move(user), ProducerFor::running_loop());
}

const ClassDef& ReactAgent::definition() {
  using Bind = Bind<ReactAgent>;
  // Built on the first call and kept for the life of the process. The signature text supplies the
  // defaults, such as max_iterations=10, while the second text gives the types; both must follow
  // the parameter order of create.
  static const ClassDef definition = Bind::class_def(kModule, "ReactAgent", kReactAgentDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&ReactAgent::create>("(model, tools, system_prompt=None, max_iterations=10)",
          "(model: ChatModel, tools: list[Tool], system_prompt: str | None, max_iterations: int)"),
      Bind::method<&ReactAgent::invoke>("invoke", "invoke($self, user)\n--\n\n",
          "(user: str) -> AgentResult",
          "Runs the agent on the user message `user`: model calls alternate with the tool calls they ask for "
          "until the model answers without tools or `max_iterations` is reached. Returns {\"iterations\", "
          "\"messages\"}, the whole conversation (its last message the answer). A tool's failure becomes its "
          "call's result; raises RuntimeError when a model call or the run fails."),
      Bind::method<&ReactAgent::stream>("stream", kStreamDoc,
          "(user: str) -> AgentEventStream"),
      Bind::method<&ReactAgent::ainvoke>("ainvoke", "ainvoke($self, user)\n--\n\n"
          "Awaitable invoke: the same result dict, or the same exception, with the event\n"
          "loop free while the run goes on. Cancelling the task cancels the run.",
          "(user: str) -> Coroutine[Any, Any, AgentResult]"),
      Bind::method<&ReactAgent::astream>("astream", "astream($self, user)\n--\n\n"
          "The same stream as `stream`; it is also an async iterator (`async for`) that\n"
          "leaves the event loop free while it waits for the next event.",
          "(user: str) -> AgentEventStream"),
      Bind::method<&ReactAgent::stream_tokens>("stream_tokens", kStreamTokensDoc,
          "(user: str) -> AgentEventStream"),
  });
  return definition;
}

}  // namespace tarnwick::py::agents
