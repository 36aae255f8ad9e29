/*
 * Runs the delegation tools and the supervisor loop against scripted models, so that each exchange
 * is fixed in advance. A scripted model answers with what was pushed to it and, with nothing
 * pushed, echoes the user's text. The handoff and subagent tools are called directly, and their
 * JSON results or error texts are compared whole. The supervisor is tested through its final
 * state: which messages it holds, how many iterations it took and what the model was sent.
 */
#include "tarnwick/agents/supervisor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_chat_model.hpp"
#include "tarnwick/agents/subagent.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::agents {
namespace {

using core::Json;
using testing::ScriptedChatModel;

core::ChatResponse calls_reply(std::vector<core::ToolCall> calls) {
  // The text is left empty, so a run that ends on this reply has no words of its own to hand back.
  core::ChatResponse response = testing::text_reply("", "scripted", core::FinishReason::kToolCalls);
  response.message.tool_calls = std::move(calls);
  return response;
}

std::string failure_of(core::Tool& tool, Json arguments) {
  try {
    // An empty result from this helper means that the tool did not throw. An exception other than
    // core::Error passes through and fails the test.
    tool.run(std::move(arguments));
  } catch (const core::Error& error) {
    return error.what();
  }
  return "";
}

std::shared_ptr<const ReactAgent> worker_over(std::shared_ptr<ScriptedChatModel> model, std::uint32_t cap = 3) {
  ReactAgentConfig config;
  // The worker gets no tools at all, so a scripted call to `missing` names one it does not have,
  // and `cap` bounds its iterations.
  config.max_iterations = cap;
  return std::make_shared<const ReactAgent>(std::move(model), std::vector<std::shared_ptr<core::Tool>>{},
                                            std::move(config));
}

TEST(Supervisor, HandoffRunsTheNamedWorkerAlone) {
  auto model = std::make_shared<ScriptedChatModel>("worker");
  // The names go in as b, a and the description lists them as a, b, so its text does not depend on
  // insertion order. Both workers share one model, so a pushed reply or error goes to whichever of
  // them runs next.
  const auto workers = std::make_shared<const WorkerTable>(WorkerTable{{"b", worker_over(model)}, {"a", worker_over(model)}});
  const std::shared_ptr<core::Tool> handoff = make_handoff_tool(workers);
  EXPECT_EQ(handoff->schema().description,
            "Delegate to a worker. Known workers: a, b. Provide `worker` (name) and `message` (the instruction to "
            "forward).");
  EXPECT_EQ(handoff->run(Json{{"worker", "b"}, {"message", "hi"}, {"extra", 1}}),
            (Json{{"reply", "echo: hi"}, {"worker", "b"}}));
  EXPECT_EQ(failure_of(*handoff, Json{{"worker", "B"}, {"message", "hi"}}), "invalid input: unknown worker `B`");
  EXPECT_EQ(failure_of(*handoff, Json{{"worker", "b"}}),
            "invalid input: tool `handoff` args: missing field `message`");
  // Pushed only now because the next model call uses it up; the unknown worker and the missing
  // field above are refused with their own errors.
  model->push_error(core::Error::provider("down"));
  EXPECT_EQ(failure_of(*handoff, Json{{"worker", "b"}, {"message", "hi"}}),
            "other: worker `b`: model error: provider error: down");
  // A worker stopped at its cap hands back its last words, tool calls or not.
  auto capped = std::make_shared<ScriptedChatModel>("capped");
  core::ChatResponse asking = calls_reply({{"c1", "missing", Json::object()}});
  // Replacing the message drops the tool calls that calls_reply set, so they are assigned again
  // below; the finish reason lives on the response and is kept.
  asking.message = core::Message::from_text(core::Role::kAssistant, "still working");
  asking.message.tool_calls = {{"c1", "missing", Json::object()}};
  capped->push_reply(asking);
  const auto capped_workers = std::make_shared<const WorkerTable>(
      WorkerTable{{"capped", worker_over(capped, 1)}, {"idle", worker_over(capped, 0)}});
  EXPECT_EQ(make_handoff_tool(capped_workers)->run(Json{{"worker", "capped"}, {"message", "go"}})["reply"],
            "still working");
  // With a cap of 0 there are no last words, and the handoff returns an empty reply instead of an
  // error.
  EXPECT_EQ(make_handoff_tool(capped_workers)->run(Json{{"worker", "idle"}, {"message", "go"}})["reply"], "");
  EXPECT_EQ(make_handoff_tool(std::make_shared<const WorkerTable>())->schema().description.substr(0, 42),
            "Delegate to a worker. Known workers: . Pro");
}

TEST(Supervisor, FinishEndsTheRunWithItsAnswer) {
  auto model = std::make_shared<ScriptedChatModel>("supervisor");
  model->push_reply(calls_reply({{"c1", "finish", Json{{"answer", "forty-two"}}}}));
  SupervisorConfig config;
  config.system_prompt = "lead";
  SupervisorAgent supervisor(model, {}, std::move(config));
  const core::AgentState done = supervisor.invoke("question");
  EXPECT_EQ(model->calls().size(), 1u);  // no model call after the finish
  EXPECT_EQ(done.iterations, 1u);
  // The four are the question, the assistant's tool call, the tool result and the closing answer.
  // The system prompt is not among them: it appears only as the first message of the request to
  // the model.
  ASSERT_EQ(done.messages.size(), 4u);
  EXPECT_EQ(done.messages[2].text(), "{\"answer\":\"forty-two\"}");
  EXPECT_EQ(done.messages[3].role, core::Role::kAssistant);
  EXPECT_EQ(done.messages[3].text(), "forty-two");
  EXPECT_EQ(model->calls()[0].messages[0].text(), "lead");
  // Two tools are offered to the model even though the second constructor argument is empty.
  EXPECT_EQ(model->calls()[0].options.tools.size(), 2u);
}

TEST(Supervisor, AFinishThatFailsDoesNotEndTheRun) {
  auto model = std::make_shared<ScriptedChatModel>("supervisor");
  // The arguments lack `answer`, so the error text becomes the tool result at index 2 and the loop
  // goes on. The second reply asks for no tool, which ends the run at iteration 2.
  model->push_reply(calls_reply({{"c1", "finish", Json{{"text", "no answer field"}}}}));
  model->push_reply_text("plain answer");
  SupervisorAgent supervisor(model, {}, {});
  const core::AgentState done = supervisor.invoke("question");
  EXPECT_EQ(done.iterations, 2u);
  EXPECT_EQ(done.messages[2].text(), "error: invalid input: tool `finish` args: missing field `answer`");
  EXPECT_EQ(done.messages.back().text(), "plain answer");
}

TEST(Subagent, RunsTheInnerAgentOnTheTaskAlone) {
  auto model = std::make_shared<ScriptedChatModel>("inner");
  SubagentTool tool("research_agent", "Finds things.", worker_over(model, 2));
  EXPECT_EQ(tool.schema().description.substr(0, 25), "Finds things.\n\nDelegate a");
  // The task is forwarded with its spaces intact, although a task of nothing but whitespace is
  // refused below. The message count of 2 is the task and the reply.
  EXPECT_EQ(tool.run(Json{{"task", "  look up  "}}),
            (Json{{"answer", "echo:   look up  "}, {"iterations", 1}, {"message_count", 2}}));
  // A task of the wrong type, no task, and arguments that are not an object are all reported as
  // the same missing field.
  for (const Json& arguments : {Json{{"task", 3}}, Json::object(), Json::array({"task"})}) {
    EXPECT_EQ(failure_of(tool, arguments), "invalid input: subagent: missing `task`") << arguments.dump();
  }
  EXPECT_EQ(failure_of(tool, Json{{"task", "\t\n"}}), "invalid input: subagent: `task` is empty");
  model->push_error(core::Error::provider("down"));
  EXPECT_EQ(failure_of(tool, Json{{"task", "x"}}),
            "invalid input: subagent: inner invocation failed: model error: provider error: down");
  // An inner agent stopped at its cap answered nothing.
  model->push_reply(calls_reply({{"c1", "missing", Json::object()}}));
  // Two rounds use up the cap of 2. The count of 5 is the task plus two pairs of tool call and
  // tool result.
  model->push_reply(calls_reply({{"c2", "missing", Json::object()}}));
  EXPECT_EQ(tool.run(Json{{"task", "x"}}), (Json{{"answer", ""}, {"iterations", 2}, {"message_count", 5}}));
}

}  // namespace
}  // namespace tarnwick::agents
