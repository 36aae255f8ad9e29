// SupervisorAgent: one chat model that answers a user by delegating work to
// named worker agents. It is a ReactAgent whose only tools are "handoff"
// (run one worker on an instruction, to the end, and return its reply) and
// "finish" (give the final answer, which ends the run).
//
//   SupervisorAgent supervisor(model, {{"research", researcher}, {"write", writer}}, {.max_hops = 6});
//   core::AgentState done = supervisor.invoke("Write a note on tides.");
//
// Each hand-off is a fresh run of its worker: the worker sees only the
// instruction, never the supervisor's conversation or an earlier hand-off.
// A worker that is unknown or fails answers the call with an error the
// supervisor's model reads; the run goes on.
//
// Thread safety: immutable after construction; any number of runs at once.
// The hand-offs of one reply run concurrently (up to 16), several to the same
// worker included, so a worker's model and tools must allow concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/agents/react.hpp"

namespace tarnwick::agents {

struct SupervisorConfig {
  std::optional<std::string> system_prompt;  // none: the model sees no system message
  std::uint32_t max_hops = 6;                // cap on the supervisor's model calls in one run
};

// The workers by name, compared byte for byte. Ordered by name, so that the
// names read the same in every process.
using WorkerTable = std::map<std::string, std::shared_ptr<const ReactAgent>, std::less<>>;

class SupervisorAgent {
 public:
  // Builds the two tools (the hand-off description lists the worker names)
  // and the supervisor's agent, whose cap on model calls is max_hops and
  // whose finishing tool is "finish". Throws GraphError when the agent's
  // graph does not compile.
  SupervisorAgent(std::shared_ptr<core::ChatModel> model, WorkerTable workers, SupervisorConfig config);

  // Runs the supervisor on one user message and returns its final state:
  // the supervisor's own conversation (hand-off replies appear only inside
  // the tool results). Throws GraphError: "model error: {}" for a failed
  // model call of the supervisor, the engine's own failures.
  core::AgentState invoke(std::string user) const;

  // The worker names, in the table's order.
  std::vector<std::string> worker_names() const;

  const ReactAgent& agent() const noexcept { return *agent_; }

 private:
  std::shared_ptr<const WorkerTable> workers_;
  std::shared_ptr<const ReactAgent> agent_;
};

// The "handoff" tool over `workers` and the "finish" tool, as the supervisor
// gives them to its model (exposed for tests of the tools alone).
std::shared_ptr<core::Tool> make_handoff_tool(std::shared_ptr<const WorkerTable> workers);
std::shared_ptr<core::Tool> make_finish_tool();

}  // namespace tarnwick::agents
