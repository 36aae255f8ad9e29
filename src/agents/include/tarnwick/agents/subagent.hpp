// SubagentTool: a ReactAgent offered to another agent as a tool. The parent
// passes one self-contained task; the tool runs the inner agent on that text
// alone, in a fresh conversation, and returns its final answer with two
// counts, so the parent never carries the inner agent's intermediate steps.
//
//   auto research = std::make_shared<SubagentTool>("research_agent", "Finds sources.", researcher);
//   ReactAgent parent(model, std::vector<std::shared_ptr<core::Tool>>{research}, {});
//
// Result: {"answer": text, "iterations": the inner run's model calls,
// "message_count": the messages of its final state}.
//
// Thread safety: immutable; concurrent calls are independent runs of the
// shared inner agent. A call's run is bounded by the inner agent's own cap
// and step limit, and is dropped with the call.
#pragma once

#include <memory>
#include <string>

#include "tarnwick/agents/react.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::agents {

class SubagentTool final : public core::Tool {
 public:
  SubagentTool(std::string name, std::string description, std::shared_ptr<const ReactAgent> agent)
      : name_(std::move(name)), description_(std::move(description)), agent_(std::move(agent)) {}

  // `name`; the caller's description, a blank line and a fixed paragraph on
  // delegation; one required string parameter "task".
  core::ToolSchema schema() const override;

  const std::string& tool_name() const noexcept { return name_; }

 private:
  // Throws invalid input: "subagent: missing `task`" (arguments not an object
  // or no string "task"), "subagent: `task` is empty" (only white space),
  // "subagent: inner invocation failed: {}" with the inner run's error.
  core::Json do_run(core::Json arguments) override;

  const std::string name_;
  const std::string description_;
  const std::shared_ptr<const ReactAgent> agent_;
};

}  // namespace tarnwick::agents
