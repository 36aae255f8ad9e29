/*
 * Builds an agent that answers by passing work to named workers. It is a ReactAgent with two
 * tools: one looks a worker up by name, runs it and returns its last words, the other echoes the
 * final answer and so ends the loop. The record structs and their RecordTraits give the typed
 * tools their JSON fields, while the schemas shown to the model are written separately. The worker
 * table is shared, immutable, between the supervisor and its handoff tool.
 */
#include "tarnwick/agents/supervisor.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/typed_tool.hpp"

namespace tarnwick::agents {

struct HandoffArgs {
  std::string worker;
  std::string message;
};

struct HandoffResult {
  std::string worker;
  std::string reply;
};

struct FinishArgs {
  std::string answer;
};

}  // namespace tarnwick::agents

namespace tarnwick::core {

// The field names here must match those given to string_properties_schema in make_handoff_tool:
// the model fills in the schema's names and the typed tool reads these. The specialization must
// also stand before make_typed_tool first uses it.
template <>
struct RecordTraits<agents::HandoffArgs> {
  static constexpr std::string_view kName = "HandoffArgs";
  static constexpr auto kFields = std::make_tuple(record_field("worker", &agents::HandoffArgs::worker),
                                                  record_field("message", &agents::HandoffArgs::message));
};

template <>
struct RecordTraits<agents::HandoffResult> {
  static constexpr std::string_view kName = "HandoffResult";
  static constexpr auto kFields = std::make_tuple(record_field("worker", &agents::HandoffResult::worker),
                                                  record_field("reply", &agents::HandoffResult::reply));
};

template <>
struct RecordTraits<agents::FinishArgs> {
  static constexpr std::string_view kName = "FinishArgs";
  static constexpr auto kFields = std::make_tuple(record_field("answer", &agents::FinishArgs::answer));
};

}  // namespace tarnwick::core

namespace tarnwick::agents {

namespace {

using core::Json;

constexpr std::string_view kFinishTool = "finish";

// Every name becomes both a string property and a required one. For {"answer"} the result has
// properties {"answer": {"type": "string"}} and required ["answer"].
Json string_properties_schema(std::initializer_list<const char*> names) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const char* name : names) {
    properties[name] = Json{{"type", "string"}};
    required.push_back(name);
  }
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

std::string joined_names(const WorkerTable& workers) {
  std::string names;
  for (const auto& [name, worker] : workers) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

// What a worker said last, whether or not it asked for tools then: a worker
// stopped at its cap still hands back its last words.
std::string last_assistant_text(const core::AgentState& state) {
  // Walks from the newest message back, so tool results that follow the last assistant message are
  // skipped. A state with no assistant message gives an empty reply, not an error.
  for (auto message = state.messages.rbegin(); message != state.messages.rend(); ++message) {
    if (message->role == core::Role::kAssistant) return message->text();
  }
  return {};
}

}  // namespace

std::shared_ptr<core::Tool> make_handoff_tool(std::shared_ptr<const WorkerTable> workers) {
  // The schema is finished, names included, before `workers` is moved into the lambda below. The
  // list of known workers is therefore fixed when the tool is made.
  core::ToolSchema schema{
      "handoff",
      fmt::format("Delegate to a worker. Known workers: {}. Provide `worker` (name) and `message` (the instruction "
                  "to forward).",
                  joined_names(*workers)),
      string_properties_schema({"worker", "message"})};
  return core::make_typed_tool<HandoffArgs, HandoffResult>(
      std::move(schema), [workers = std::move(workers)](HandoffArgs args) {
        const auto found = workers->find(args.worker);
        if (found == workers->end()) throw core::Error::invalid_input(fmt::format("unknown worker `{}`", args.worker));
        core::AgentState done;
        try {
          done = found->second->invoke(std::move(args.message));
        } catch (const core::Error& error) {
          // args.worker is still intact here: only the message was moved into the call, and the
          // name is moved out on success alone.
          throw core::Error::other(fmt::format("worker `{}`: {}", args.worker, error.what()));
        }
        return HandoffResult{std::move(args.worker), last_assistant_text(done)};
      });
}

std::shared_ptr<core::Tool> make_finish_tool() {
  core::ToolSchema schema{
      std::string(kFinishTool),
      "Emit the final answer when the user's question is fully resolved. The agent loop stops after this tool is "
      "called.",
      string_properties_schema({"answer"})};
  // Returning the arguments unchanged yields an object with a string `answer`, the shape
  // ToolsNode::finishing_answer looks for before it ends the run.
  return core::make_typed_tool<FinishArgs, FinishArgs>(std::move(schema), [](FinishArgs args) { return args; });
}

SupervisorAgent::SupervisorAgent(std::shared_ptr<core::ChatModel> model, WorkerTable workers,
                                 SupervisorConfig config)
    : workers_(std::make_shared<const WorkerTable>(std::move(workers))) {
  const std::shared_ptr<core::Tool> tools[] = {make_handoff_tool(workers_), make_finish_tool()};
  ReactAgentConfig agent_config;
  agent_config.system_prompt = std::move(config.system_prompt);
  // A hop is one iteration of the supervisor's own loop, so a reply with several handoffs still
  // counts once.
  agent_config.max_iterations = config.max_hops;
  // Lets handoffs requested in one reply overlap, so workers may be invoked at the same time.
  agent_config.tool_concurrency = 16;
  // The finish tool's description promises the model that the loop stops.
  agent_config.finish_tool = std::string(kFinishTool);
  agent_ = std::make_shared<const ReactAgent>(std::move(model), tools, std::move(agent_config));
}

core::AgentState SupervisorAgent::invoke(std::string user) const { return agent_->invoke(std::move(user)); }

std::vector<std::string> SupervisorAgent::worker_names() const {
  std::vector<std::string> names;
  names.reserve(workers_->size());
  for (const auto& [name, worker] : *workers_) names.push_back(name);
  return names;
}

}  // namespace tarnwick::agents
