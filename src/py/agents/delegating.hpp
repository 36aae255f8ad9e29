// The classes of `tarnwick.agents` that delegate to other agents or models:
// SupervisorAgent and PlanAndExecuteAgent, and SubagentTool, which a
// ReactAgent becomes to serve as a tool (registered in `tarnwick.tools`).
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agents.hpp"
#include "binding/bind.hpp"
#include "hidden_references.hpp"
#include "tarnwick/agents/plan_execute.hpp"
#include "tarnwick/agents/subagent.hpp"
#include "tarnwick/agents/supervisor.hpp"

namespace tarnwick::py::agents {

class SupervisorAgent {
 public:
  static const ClassDef& definition();
  // Errors in this order: workers not a dict, system_prompt, max_hops
  // (binding), the model (ValueError), a key that is no str (TypeError), a
  // value that is no ReactAgent (ValueError "worker must be a ReactAgent").
  static SupervisorAgent create(Object model, Dict workers, std::optional<std::string> system_prompt,
                                std::uint32_t max_hops);

  // Runs the supervisor with the lock released; {"iterations", "messages"}.
  Object invoke(std::string user) const;
  Object ainvoke(std::string user) const;  // its awaitable twin
  std::vector<std::string> worker_names() const { return agent_->worker_names(); }

  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  SupervisorAgent(std::shared_ptr<const tarnwick::agents::SupervisorAgent> agent, SourceObjects sources)
      : agent_(std::move(agent)), sources_(std::move(sources)) {}

  std::shared_ptr<const tarnwick::agents::SupervisorAgent> agent_;
  SourceObjects sources_;  // the model and the worker objects
};

class PlanAndExecuteAgent {
 public:
  static const ClassDef& definition();
  // Nothing native is built here: each run builds its step agents.
  static PlanAndExecuteAgent create(Object planner, std::optional<Object> executor, std::optional<List> tools,
                                    std::optional<std::string> planner_system,
                                    std::optional<std::string> executor_system, std::uint64_t max_steps,
                                    std::uint32_t max_iterations_per_step);

  // {"plan", "steps", "final_answer"}; a failed run raises RuntimeError.
  Object invoke(std::string task) const;
  Object ainvoke(std::string task) const;  // its awaitable twin
  std::string repr() const { return "PlanAndExecuteAgent()"; }

  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  PlanAndExecuteAgent(std::shared_ptr<const tarnwick::agents::PlanAndExecuteAgent> agent, SourceObjects sources)
      : agent_(std::move(agent)), sources_(std::move(sources)) {}

  // Shared with the runs in progress, which outlive a dropped object.
  std::shared_ptr<const tarnwick::agents::PlanAndExecuteAgent> agent_;
  SourceObjects sources_;  // the models and the tool objects
};

class SubagentTool {
 public:
  static const ClassDef& definition();
  static SubagentTool create(std::string name, std::string description, Shared<ReactAgent> agent);

  std::string name() const { return native_->tool_name(); }
  std::string repr() const;
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  SubagentTool(std::shared_ptr<tarnwick::agents::SubagentTool> native, SourceObjects sources)
      : native_(std::move(native)), sources_(std::move(sources)) {}

  std::shared_ptr<tarnwick::agents::SubagentTool> native_;
  SourceObjects sources_;  // the ReactAgent object
};

// create_deep_agent(model, tools=None, system_prompt=None, agents_md_path=None,
//                   skills_dir=None, max_iterations=15, with_planning=True, with_vfs=True)
extern const FunctionEntry kCreateDeepAgent;

}  // namespace tarnwick::py::agents
