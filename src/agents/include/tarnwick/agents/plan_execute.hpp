// PlanAndExecuteAgent: a task solved in two phases. A planner model is asked
// once for a short numbered plan; then each step, in order, is handed to a
// fresh ReactAgent over an executor model and the tools, with the task, the
// whole plan and the outputs of the steps done so far. Nothing but that
// prompt carries over from one step to the next.
//
//   PlanAndExecuteAgent agent{.planner = cheap, .executor = capable, .tools = tools};
//   PlanExecuteResult done = agent.invoke("Compare the two reports.");
//
// Thread safety: the agent is a plain value; runs only read it, so any number
// may use one agent at once. Steps of one run are strictly sequential.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::agents {

// The planner's system prompt when the caller gives none.
extern const std::string_view kDefaultPlannerSystem;

struct PlanStepOutput {
  std::string step;    // as planned
  std::string output;  // the executor's last answer without tool calls; empty when there is none
};

struct PlanExecuteResult {
  std::vector<std::string> plan;      // the steps that were executed (after the cut to max_steps)
  std::vector<PlanStepOutput> steps;  // one per executed step, in plan order
  std::string final_answer;           // the last step's output; empty without steps
};

struct PlanAndExecuteAgent {
  std::shared_ptr<core::ChatModel> planner;
  std::shared_ptr<core::ChatModel> executor;
  std::vector<std::shared_ptr<core::Tool>> tools;      // given to every step's agent
  core::ChatOptions planner_options;                   // of the planner call
  core::ChatOptions executor_options;                  // of every step's agent
  std::string planner_system = std::string(kDefaultPlannerSystem);
  std::optional<std::string> executor_system;          // none: the executor sees no system message
  std::uint64_t max_steps = 7;                         // the plan is cut to this many steps
  std::uint32_t max_iterations_per_step = 5;           // model calls of one step's agent

  // Plans and runs the steps. Throws core::Error: the planner call's own
  // error unchanged; other "plan_execute: build executor: {}" or
  // "plan_execute: step: {}" with the step agent's error (earlier steps'
  // outputs are then lost). A planner reply with no usable line is an empty
  // plan, not a failure.
  PlanExecuteResult invoke(std::string_view task) const;
};

// The steps of a reply that holds no numbered line: every line, trimmed,
// without its leading digits, '.', ')', '-', '*', '•' and spaces, when
// something is left.
std::vector<std::string> plan_lines_fallback(std::string_view reply);

// The executor's prompt for step `index` (from 0) of `plan`, with the
// outputs so far in `prior` (each "\n\nStep {k} output:\n{output}").
std::string plan_step_prompt(std::string_view task, const std::vector<std::string>& plan, std::size_t index,
                             std::string_view prior, std::string_view step);

}  // namespace tarnwick::agents
