// TextReActAgent: the text ReAct agent from Python.
#include "agents/text_react_agent.hpp"

#include <nlohmann/json.hpp>

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agents/agents.hpp"
#include "agents/event_dict.hpp"
#include "agents/helpers.hpp"
#include "agents/pull_stream.hpp"
#include "binding/awaitable.hpp"
#include "binding/awaitable.hpp"
#include "binding/json.hpp"
#include "bridge.hpp"
#include "providers/extract.hpp"

namespace tarnwick::py::agents {

namespace {

using tarnwick::agents::TextReActTurn;

// Turns one step of the trace into a dict. The variant's alternative picks the branch at compile
// time, so each branch may name fields that the other alternatives lack. "kind" and "raw_response"
// are present in all three shapes, and a reader of the dict should test "kind" before using any
// other key.
Object turn_dict(const TextReActTurn& turn) {
  return std::visit(
      [](const auto& value) -> Object {
        using Turn = std::decay_t<decltype(value)>;
        EventDict dict;
        if constexpr (std::is_same_v<Turn, TextReActTurn::Action>) {
          return dict.put("kind", "action")
              .put("raw_response", value.raw_response)
              .put("thought", value.thought)
              .put("tool", value.tool)
              .put("input", value.input)
              .put("observation", value.observation)
              .put("is_error", value.is_error)
              .release();
        } else if constexpr (std::is_same_v<Turn, TextReActTurn::Final>) {
          return dict.put("kind", "final")
              .put("raw_response", value.raw_response)
              .put("thought", value.thought)
              .put("answer", value.answer)
              .release();
        } else {
          // This branch takes whatever is neither Action nor Final. A new alternative that also
          // has raw_response and error would compile and be labelled "parse_error", so add a
          // branch of its own for it.
          return dict.put("kind", "parse_error").put("raw_response", value.raw_response).put("error", value.error).release();
        }
      },
      turn.value);
}

// Builds the dict shared by invoke and ainvoke. It creates Python objects throughout, so it has to
// run with the interpreter lock held, after the native run has finished.
Object result_dict(const tarnwick::agents::TextReActResult& result) {
  // The list is created at its final length with empty slots, and the loop below must fill each
  // one before the list is handed out. An empty trace gives an empty list.
  Object trace = Object::steal(PyList_New(static_cast<Py_ssize_t>(result.trace.size())));
  if (!trace) throw PythonErrorSet{};
  Py_ssize_t index = 0;
  // PyList_SetItem steals the reference, hence release(). With three turns, slots 0, 1 and 2 are
  // filled in run order. If turn_dict throws midway, the list can still be destroyed, because list
  // deallocation accepts empty slots.
  for (const TextReActTurn& turn : result.trace) PyList_SetItem(trace.get(), index++, turn_dict(turn).release());
  return EventDict()
      .put("final_answer", result.final_answer)
      .put("iterations", result.iterations)
      .put("stopped_reason", std::string(tarnwick::agents::text_react_stop_name(result.stopped_reason)))
      .put("trace", std::move(trace))
      .release();
}

constexpr std::string_view kTextReActAgentDoc =
    "A ReAct agent for chat models without a tool-calling endpoint.\n\n"
    "The model is taught the Thought / Action / Action Input / Final Answer grammar in plain\n"
    "text; each reply is parsed, the named tool runs, and its output goes back as a user\n"
    "message \"Observation: ...\". For models with native tool calling, use `ReactAgent`.\n\n"
    "    agent = TextReActAgent(model, [calculator], max_iterations=10)\n"
    "    result = agent.invoke(\"What is 17 * 23?\")\n"
    "    print(result[\"final_answer\"])\n"
    "    for turn in result[\"trace\"]:\n"
    "        print(turn)";

// The event names and keys listed here are what Python callers rely on, so this text has to change
// together with the events themselves.
constexpr const char kTextReactStreamDoc[] =
    "stream($self, user)\n--\n\n"
    "Runs the agent on `user` and yields one dict per event, each with a \"type\":\n"
    "iteration_start (iteration), llm_response (iteration, text), parsed_action (iteration,\n"
    "thought, tool, input), parsed_final (iteration, thought, answer), parse_error (iteration,\n"
    "error, raw_response), tool_start (iteration, tool, input), tool_result (iteration, tool,\n"
    "observation, is_error, duration_ms), final (answer, iterations), max_iterations\n"
    "(iterations), tool_not_found (iteration, tool, available). parse_error, tool_not_found,\n"
    "final and max_iterations end the run.\n\n"
    "    for event in agent.stream(\"What is 17 * 23?\"):\n"
    "        print(event[\"type\"], event)";

}  // namespace

TextReActAgent TextReActAgent::create(Object model, List tools, std::optional<std::string> system_prompt,
                                      std::uint32_t max_iterations, bool auto_format_instructions) {
  // Extraction of the model comes before the tools' elements are examined, which keeps the order
  // of argument errors promised in the header.
  providers::ExtractedChatModel extracted = providers::extract_chat_model_with_source(model.get());
  SourceObjects sources;
  sources.add(std::move(extracted.source), extracted.model);
  // `sources` is passed along so that the tools' Python objects can be recorded next to the
  // model's, before bind is called below.
  std::vector<std::shared_ptr<core::Tool>> native_tools = extract_tool_list(tools, kGeneralToolsText, sources);
  // Two different tools of one name are a mistake of the caller's.
  block_on([&native_tools] { tarnwick::agents::tool_map_of(native_tools); }, PyExc_ValueError);
  // The config is filled before the block_on call below, whose callable moves it into the agent;
  // neither it nor extracted.model may be used after that.
  tarnwick::agents::TextReActConfig config;
  config.system_prompt = std::move(system_prompt);
  config.max_iterations = max_iterations;
  config.auto_format_instructions = auto_format_instructions;
  // Reading each tool's name may call into the tool: done without the lock.
  auto agent = block_on([&] {
    // The enclosing callable captures locals by reference, which works because block_on hands back
    // its result before this function goes on. The agent is made const, so one instance can be
    // shared by several runs.
    return std::make_shared<const tarnwick::agents::TextReActAgent>(std::move(extracted.model), native_tools,
                                                                    std::move(config));
  });
  // Binding needs the built agent and must happen before the next line moves both the agent and
  // the sources away.
  sources.bind(agent);
  return TextReActAgent(std::move(agent), std::move(sources));
}

Object TextReActAgent::invoke(std::string user) const {
  // The callable owns a copy of the agent handle and the user's text, so the run does not depend
  // on this object staying alive. The conversion to a dict waits until run_agent has returned.
  const tarnwick::agents::TextReActResult result =
      run_agent([agent = agent_, user = std::move(user)]() mutable { return agent->invoke(std::move(user)); });
  return result_dict(result);
}

TextReactEventStream TextReActAgent::stream(std::string user) const {
  // A default-constructed ProducerFor names no event loop; this is the only difference from
  // astream.
  return start_stream(std::move(user), ProducerFor());
}

// Common path of stream and astream. The pull stream gets a capacity for buffered events, a
// callable that makes the native event source, and the producer setting chosen by the caller.
TextReactEventStream TextReActAgent::start_stream(std::string user, ProducerFor producer_for) const {
  return TextReactEventStream(spawn_pull_stream<tarnwick::agents::TextReActItem>(
      kTextReactEventCapacity,
      [agent = agent_, user = std::move(user)]() mutable {
        // Two types share this name: the one made here is the native source of events, and the one
        // returned is its Python-facing wrapper. `user` is moved out, so this callable is good for
        // a single stream.
        return std::make_unique<tarnwick::agents::TextReactEventStream>(agent, std::move(user));
      },
      std::move(producer_for)));
}

Object TextReActAgent::ainvoke(std::string user) const {
  // The converter receives the finished result as an rvalue and returns an owning raw pointer. It
  // is the same result_dict that invoke uses, so both give dicts of one shape.
  return awaitable([agent = agent_, user = std::move(user)]() mutable { return agent->invoke(std::move(user)); },
                   [](tarnwick::agents::TextReActResult&& result) { return result_dict(result).release(); });
}

TextReactEventStream TextReActAgent::astream(std::string user) const {
  // running_loop() is evaluated here, in the caller's own context and before the run is spawned,
  // so the loop is the one current when astream is called, not when the first event is awaited.
  return start_stream(std::move(user), ProducerFor::running_loop());
}

const ClassDef& TextReActAgent::definition() {
  using Bind = Bind<TextReActAgent>;
  // The defaults shown in the constructor's text, such as max_iterations=10, have no counterpart
  // in the C++ declaration of create, which takes all five values. The text before "--" in each
  // method string is the signature that Python's introspection reads, so it must stay in step with
  // the bound function.
  static const ClassDef definition = Bind::class_def(kModule, "TextReActAgent", kTextReActAgentDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&TextReActAgent::create>(
          "(model, tools, system_prompt=None, max_iterations=10, auto_format_instructions=True)",
          "(model: ChatModel, tools: list[Tool], system_prompt: str | None, max_iterations: int, "
          "auto_format_instructions: bool)"),
      Bind::method<&TextReActAgent::invoke>("invoke", "invoke($self, user)\n--\n\n",
          "(user: str) -> TextReactResult",
          "Runs the text ReAct loop on `user` and returns {\"final_answer\", \"iterations\", \"stopped_reason\", "
          "\"trace\"}: the answer (None without one), the model calls made, why the run stopped (final_answer, "
          "max_iterations, parse_error or tool_not_found) and one dict per model reply. Raises RuntimeError when "
          "a model call fails."),
      Bind::method<&TextReActAgent::stream>("stream", kTextReactStreamDoc,
          "(user: str) -> TextReactEventStream"),
      Bind::method<&TextReActAgent::ainvoke>("ainvoke", "ainvoke($self, user)\n--\n\n"
          "Awaitable invoke: the same result dict, or the same exception, with the event\n"
          "loop free while the run goes on. Cancelling the task cancels the run.",
          "(user: str) -> Coroutine[Any, Any, TextReactResult]"),
      Bind::method<&TextReActAgent::astream>("astream", "astream($self, user)\n--\n\n"
          "The same stream as `stream`; it is also an async iterator (`async for`) that\n"
          "leaves the event loop free while it waits for the next event.",
          "(user: str) -> TextReactEventStream"),
  });
  return definition;
}

}  // namespace tarnwick::py::agents
