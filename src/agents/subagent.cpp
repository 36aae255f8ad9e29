/*
 * Lets a parent agent call another agent as a tool. The schema asks for a single string, `task`; a
 * run checks it, hands it to the inner agent as its user text, and reduces the final state to a
 * small JSON object. Bad arguments and inner failures both leave as invalid-input errors.
 */
#include "tarnwick/agents/subagent.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "tarnwick/core/error.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::agents {

namespace {

using core::Json;

constexpr std::string_view kDelegationParagraph =
    "Delegate a self-contained task to a subagent that will run its own tool-calling loop and return a single answer "
    "string. The parent does NOT see the subagent's intermediate steps. Use this to keep the parent's context small "
    "or to scope sub-tasks to a constrained tool set.";

constexpr std::string_view kTaskDescription =
    "Self-contained task description for the subagent. State all required context \u2014 the subagent has none of "
    "the parent's prior messages.";

}  // namespace

core::ToolSchema SubagentTool::schema() const {
  Json parameters = {
      {"type", "object"},
      {"properties", {{"task", {{"type", "string"}, {"description", kTaskDescription}}}}},
      {"required", {"task"}},
  };
  return core::ToolSchema{name_, fmt::format("{}\n\n{}", description_, kDelegationParagraph), std::move(parameters)};
}

Json SubagentTool::do_run(Json arguments) {
  const auto task = arguments.is_object() ? arguments.find("task") : arguments.end();
  // For a non-object, `task` is only a placeholder iterator, so the object test comes first and
  // short-circuits before the iterator is compared or dereferenced.
  if (!arguments.is_object() || task == arguments.end() || !task->is_string()) {
    throw core::Error::invalid_input("subagent: missing `task`");
  }
  // A reference into `arguments`, so the text can be moved on to the agent without a copy.
  std::string& task_text = task->get_ref<std::string&>();
  if (text::trim(task_text).empty()) throw core::Error::invalid_input("subagent: `task` is empty");

  core::AgentState done;
  try {
    done = agent_->invoke(std::move(task_text));
  } catch (const core::Error& error) {
    // The inner error's kind is replaced by invalid_input; only its message survives, behind the
    // prefix.
    throw core::Error::invalid_input(fmt::format("subagent: inner invocation failed: {}", error.what()));
  }
  return Json{{"answer", final_answer_text(done)}, {"iterations", done.iterations}, {"message_count", done.messages.size()}};
}

}  // namespace tarnwick::agents
