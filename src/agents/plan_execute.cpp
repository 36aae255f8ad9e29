/*
 * Turns one planner reply into a list of steps and runs them one after another. The reply goes
 * through the numbered-list parser first and through the line-based fallback only when that finds
 * nothing. The list is then cut to the limit, and for each step a prompt is built and a new agent
 * made. The only state that grows during the loop is the text of earlier outputs, so steps must
 * run in plan order.
 */
#include "tarnwick/agents/plan_execute.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tarnwick/agents/react.hpp"
#include "tarnwick/core/agent_state.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/parsers/list_parser.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::agents {

// Constant-initialized from a literal, so an agent built during another file's static
// initialization can already copy it.
const std::string_view kDefaultPlannerSystem =
    "You are a planning assistant. Given a user task, write a SHORT numbered list (1-7 steps) of concrete sub-tasks "
    "an executor agent should perform IN ORDER to accomplish it. Each step must be:\n"
    "- Self-contained (no references to 'previous step' beyond what's in context)\n"
    "- Concrete and actionable (not 'think about X')\n"
    "- One sentence\n"
    "\n"
    "Output ONLY the numbered list \u2014 no preamble, no commentary.";

namespace {

// Several bytes in UTF-8, so it is matched and removed as a whole prefix, not as one char.
constexpr std::string_view kBullet = "\u2022";

// Strips marks in any mix and number: "1. - Read it" becomes "Read it", and "10)" becomes empty.
// The result is a view into `line`.
std::string_view without_list_marks(std::string_view line) {
  while (!line.empty()) {
    const char first = line.front();
    if ((first >= '0' && first <= '9') || first == '.' || first == ')' || first == '-' || first == '*' ||
        first == ' ') {
      line.remove_prefix(1);
    } else if (line.starts_with(kBullet)) {
      line.remove_prefix(kBullet.size());
    } else {
      break;
    }
  }
  return line;
}

}  // namespace

std::vector<std::string> plan_lines_fallback(std::string_view reply) {
  std::vector<std::string> steps;
  for (std::string_view line : text::split_lines(reply)) {
    const std::string_view step = text::trim(without_list_marks(text::trim(line)));
    if (!step.empty()) steps.emplace_back(step);
  }
  return steps;
}

// `index` only yields the number shown, index 1 giving "step 2"; it is not checked against the
// plan, and `step` is used as passed.
std::string plan_step_prompt(std::string_view task, const std::vector<std::string>& plan, std::size_t index,
                             std::string_view prior, std::string_view step) {
  std::string listing;
  for (std::size_t step_idx = 0; step_idx < plan.size(); ++step_idx) {
    if (step_idx > 0) listing += '\n';
    listing += fmt::format("{}. {}", step_idx + 1, plan[step_idx]);
  }
  std::string prompt = fmt::format("Original task:\n{}\n\nFull plan:\n{}\n", task, listing);
  // Blank before the first step, so the section is left out. No break follows the colon because
  // each entry in `prior` begins with its own.
  if (!text::trim(prior).empty()) prompt += fmt::format("\nPrior step outputs:{}\n", prior);
  prompt += fmt::format("\nNow execute step {} of {}:\n{}\n\nOutput ONLY the result of this step.", index + 1,
                        plan.size(), step);
  return prompt;
}

PlanExecuteResult PlanAndExecuteAgent::invoke(std::string_view task) const {
  std::vector<core::Message> request;
  request.push_back(core::Message::from_text(core::Role::kSystem, planner_system));
  request.push_back(core::Message::from_text(core::Role::kUser, fmt::format("Task:\n{}\n\nProvide the numbered plan.", task)));
  const std::string reply = planner->invoke(std::move(request), planner_options).message.text();

  PlanExecuteResult result;
  result.plan = parsers::parse_numbered_list_text(reply);
  if (result.plan.empty()) result.plan = plan_lines_fallback(reply);
  // Cut before the loop, so prompts list and count only steps that will run. The cast cannot lose
  // bits, as max_steps is below size() here; 0 empties the plan.
  if (result.plan.size() > max_steps) result.plan.resize(static_cast<std::size_t>(max_steps));

  std::string prior;
  for (std::size_t step_idx = 0; step_idx < result.plan.size(); ++step_idx) {
    const std::string& step = result.plan[step_idx];
    std::string prompt = plan_step_prompt(task, result.plan, step_idx, prior, step);
    ReactAgentConfig config;
    config.system_prompt = executor_system;
    config.max_iterations = max_iterations_per_step;
    config.chat_options = executor_options;
    config.tool_concurrency = 16;
    // Optional, so that building and running can have separate error prefixes while the agent
    // outlives the first try block.
    std::optional<ReactAgent> step_agent;
    try {
      step_agent.emplace(executor, tools, std::move(config));
    } catch (const core::Error& error) {
      throw core::Error::other(fmt::format("plan_execute: build executor: {}", error.what()));
    }
    std::string output;
    try {
      output = final_answer_text(step_agent->invoke(std::move(prompt)));
    } catch (const core::Error& error) {
      throw core::Error::other(fmt::format("plan_execute: step: {}", error.what()));
    }
    // Must precede the push_back, which moves `output` away. An empty output still gets its
    // heading.
    prior += fmt::format("\n\nStep {} output:\n{}", step_idx + 1, output);
    result.steps.push_back(PlanStepOutput{step, std::move(output)});
  }
  if (!result.steps.empty()) result.final_answer = result.steps.back().output;
  return result;
}

}  // namespace tarnwick::agents
