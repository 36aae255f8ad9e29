// The classes of `tarnwick.agents`. An agent object holds one shared handle
// to its native agent, built whole by the constructor and never changed;
// runs hold their own handle, so a run goes on if the object goes.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/event_streams.hpp"
#include "binding/bind.hpp"
#include "hidden_references.hpp"
#include "tarnwick/agents/react.hpp"

namespace tarnwick::py::agents {

inline constexpr const char kModule[] = "tarnwick.agents";

class ReactAgent {
 public:
  static const ClassDef& definition();
  // Argument errors come in this order: a tools value that is not a list,
  // system_prompt, max_iterations (binding), the model (ValueError), the
  // tools' elements (ValueError), two different tools of one name
  // (ValueError); a native agent that cannot be built raises RuntimeError.
  static ReactAgent create(Object model, List tools, std::optional<std::string> system_prompt,
                           std::uint32_t max_iterations);

  // Runs the agent on one user message with the lock released and returns
  // {"iterations", "messages"}; a failed run raises RuntimeError.
  Object invoke(std::string user) const;
  // The awaitable twins: the same run on the runtime, its result handed to
  // the awaiting loop; async tools are awaited on that loop.
  Object ainvoke(std::string user) const;
  AgentEventStream astream(std::string user) const;
  // The run as an iterator of event dicts, started at once on the runtime:
  // one invoke per model turn, or one streamed call per turn with its text
  // pieces as "token_delta" events.
  AgentEventStream stream(std::string user) const;
  AgentEventStream stream_tokens(std::string user) const;

  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

  // The native agent, shared with the agents and tools built over this one.
  const std::shared_ptr<const tarnwick::agents::ReactAgent>& native() const noexcept { return agent_; }
  // An object around an agent assembled elsewhere (create_deep_agent) over `sources`.
  static ReactAgent wrap(std::shared_ptr<const tarnwick::agents::ReactAgent> agent, SourceObjects sources) {
    return ReactAgent(std::move(agent), std::move(sources));
  }

 private:
  ReactAgent(std::shared_ptr<const tarnwick::agents::ReactAgent> agent, SourceObjects sources)
      : agent_(std::move(agent)), sources_(std::move(sources)) {}
  AgentEventStream start_stream(std::string user, ProducerFor producer_for) const;

  std::shared_ptr<const tarnwick::agents::ReactAgent> agent_;
  SourceObjects sources_;  // the model and tool objects it was built over
};

}  // namespace tarnwick::py::agents
