/*
 * Checks the plan-and-execute agent, from the text helpers that split a plan and build step
 * prompts up to whole runs. Scripted models hand out queued replies and errors in order and record
 * what they were sent, so a test queues the conversation, invokes the agent, and then inspects
 * both the result and the recorded requests.
 */
#include "tarnwick/agents/plan_execute.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_chat_model.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::agents {
namespace {

using testing::ScriptedChatModel;

TEST(PlanExecute, FallbackLinesLoseTheirListMarks) {
  // Carriage returns and outer blanks go, and stacked marks are stripped until text remains, so "*
  // 2)" and the mark after it all vanish before "read it". A line made of marks alone, such as
  // "**", yields no step.
  EXPECT_EQ(plan_lines_fallback("Here is the plan:\r\n- fetch the page\n\n  * 2) \xE2\x80\xA2 read it  \n   \n**"),
            (std::vector<std::string>{"Here is the plan:", "fetch the page", "read it"}));
  EXPECT_TRUE(plan_lines_fallback(" \n\t\n").empty());
}

TEST(PlanExecute, StepPromptsCarryThePlanAndThePriorOutputs) {
  const std::vector<std::string> plan = {"fetch", "read", "sum up"};
  // The step index counts from 0 but is printed from 1, and an empty prior-output text leaves out
  // the whole "Prior step outputs" section.
  EXPECT_EQ(plan_step_prompt("Task T", plan, 0, "", "fetch"),
            "Original task:\nTask T\n\nFull plan:\n1. fetch\n2. read\n3. sum up\n"
            "\nNow execute step 1 of 3:\nfetch\n\nOutput ONLY the result of this step.");
  // Step 2 produced nothing, yet its heading stays in the prompt.
  EXPECT_EQ(plan_step_prompt("Task T", plan, 2, "\n\nStep 1 output:\nA\n\nStep 2 output:\n", "sum up"),
            "Original task:\nTask T\n\nFull plan:\n1. fetch\n2. read\n3. sum up\n"
            "\nPrior step outputs:\n\nStep 1 output:\nA\n\nStep 2 output:\n\n"
            "\nNow execute step 3 of 3:\nsum up\n\nOutput ONLY the result of this step.");
}

TEST(PlanExecute, RunsTheCutPlanStepByStep) {
  auto planner = std::make_shared<ScriptedChatModel>("planner");
  auto executor = std::make_shared<ScriptedChatModel>("executor");
  // The expected plan holds neither "Plan:" nor the closing remark, so unnumbered lines are
  // dropped when numbered ones exist. With max_steps at 2, "three" is cut as well.
  planner->push_reply_text("Plan:\n1. one\n2) two\n3: three\nthat is all");
  executor->push_reply_text("first");
  executor->push_reply_text("");
  PlanAndExecuteAgent agent;
  agent.planner = planner;
  agent.executor = executor;
  agent.max_steps = 2;
  const PlanExecuteResult result = agent.invoke("the task");
  EXPECT_EQ(result.plan, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(result.steps.size(), 2u);
  EXPECT_EQ(result.steps[0].output, "first");
  EXPECT_EQ(result.final_answer, "");  // the last step's output, also when empty

  const auto planner_calls = planner->calls();
  ASSERT_EQ(planner_calls.size(), 1u);
  EXPECT_EQ(planner_calls[0].messages[0].text(), kDefaultPlannerSystem);
  EXPECT_EQ(planner_calls[0].messages[1].text(), "Task:\nthe task\n\nProvide the numbered plan.");
  const auto executor_calls = executor->calls();
  ASSERT_EQ(executor_calls.size(), 2u);
  EXPECT_EQ(executor_calls[0].messages.size(), 1u);  // no executor system prompt
  EXPECT_EQ(executor_calls[1].messages[0].text(),
            plan_step_prompt("the task", result.plan, 1, "\n\nStep 1 output:\nfirst", "two"));
}

TEST(PlanExecute, FailuresNameTheirPhase) {
  auto planner = std::make_shared<ScriptedChatModel>("planner");
  planner->push_error(core::Error::provider("down"));
  PlanAndExecuteAgent agent;
  agent.planner = planner;
  // One model plays both parts, so a single queue serves planning first and then the steps.
  agent.executor = planner;
  EXPECT_THROW(
      {
        try {
          agent.invoke("t");
        } catch (const core::Error& error) {
          // A planner failure arrives with its own text, without a phase prefix; rethrowing lets
          // EXPECT_THROW check the type too.
          EXPECT_STREQ(error.what(), "provider error: down");
          throw;
        }
      },
      core::Error);
  // The second run takes these in order: the plan, the output of step 1, then the failure of step
  // 2, whose message carries the "plan_execute: step:" prefix.
  planner->push_reply_text("1. a\n2. b");
  planner->push_reply_text("ok");
  planner->push_error(core::Error::provider("gone"));
  try {
    agent.invoke("t");
    FAIL() << "the second step's failure must end the run";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "other: plan_execute: step: model error: provider error: gone");
  }
}

}  // namespace
}  // namespace tarnwick::agents
