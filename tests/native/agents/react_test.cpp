/*
 * Checks the ReAct agent: the reducer that merges node updates into the state, and the loop that
 * alternates model calls and tool calls until an answer or the iteration cap. Most runs use a
 * scripted or function-backed model with recording tools, then compare the final messages, the
 * requests the model received and the iteration count. The later tests cover concurrency,
 * cancellation, limits on calls per reply and independent parallel runs.
 */
#include "tarnwick/agents/react.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_chat_model.hpp"
#include "support/trace_recorder.hpp"
#include "tarnwick/agents/agent_update.hpp"
#include "tarnwick/agents/react_nodes.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/graph/agent_state.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::agents {
namespace {

using namespace std::chrono_literals;
using core::Json;
using core::Message;
using core::Role;
using testing::RecordingTool;
using testing::ScriptedChatModel;

core::ToolCall call(std::string id, std::string name, Json arguments = Json::object()) {
  return core::ToolCall{std::move(id), std::move(name), std::move(arguments)};
}

// The reason can be set apart from the calls, which lets a test combine tool calls with a finish
// reason that does not announce them.
core::ChatResponse tool_reply(std::vector<core::ToolCall> calls,
                              core::FinishReason reason = core::FinishReason::kToolCalls) {
  core::ChatResponse response = testing::text_reply("", "scripted", reason);
  response.message.tool_calls = std::move(calls);
  return response;
}

std::shared_ptr<RecordingTool> tool(std::string name, RecordingTool::Function function) {
  return std::make_shared<RecordingTool>(core::ToolSchema{name, "the " + name + " tool", Json{{"type", "object"}}},
                                         std::move(function));
}

// Every call makes a new object, so two echo tools of one name count as different tools.
std::shared_ptr<RecordingTool> echo_tool(std::string name = "echo") {
  return tool(std::move(name), [](const Json& arguments) { return arguments; });
}

// A model whose reply is a function of the conversation it is sent.
class FunctionModel final : public core::ChatModel {
 public:
  using Reply = std::function<core::ChatResponse(const std::vector<Message>&)>;
  explicit FunctionModel(Reply reply) : reply_(std::move(reply)) {}
  std::string_view name() const override { return "function"; }
  int calls() const { return calls_.load(); }

 private:
  // Several runs may call one model at once, so the counter is atomic and the reply function must
  // itself cope with concurrent calls.
  core::ChatResponse do_invoke(std::vector<Message> messages, const core::ChatOptions&) override {
    calls_.fetch_add(1);
    return reply_(messages);
  }
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<Message>, const core::ChatOptions&) override {
    throw core::Error::other("no streams here");
  }
  Reply reply_;
  std::atomic<int> calls_{0};
};

// Asks for the echo tool on every turn; answers "done" at call `answer_at` (0: never).
std::shared_ptr<FunctionModel> looping_model(int answer_at = 0) {
  // std::function may copy the lambda; the shared pointer keeps one counter for all copies and
  // keeps it alive after this function returns.
  auto count = std::make_shared<std::atomic<int>>(0);
  return std::make_shared<FunctionModel>([count, answer_at](const std::vector<Message>&) {
    // Turns count from 1, which is why an answer_at of 0 matches no turn.
    const int turn = count->fetch_add(1) + 1;
    if (turn == answer_at) return testing::text_reply("done");
    return tool_reply({call("c" + std::to_string(turn), "echo", Json{{"turn", turn}})});
  });
}

// Lets a braced list of RecordingTool pointers convert to the base-class vector that the agent
// takes.
std::vector<std::shared_ptr<core::Tool>> tools_of(std::vector<std::shared_ptr<core::Tool>> tools) { return tools; }

// No system prompt and an empty one are different settings: nullopt sends no system message, while
// "" sends an empty one.
ReactAgentConfig capped(std::uint32_t max_iterations, std::optional<std::string> system_prompt = std::nullopt) {
  ReactAgentConfig config;
  config.max_iterations = max_iterations;
  config.system_prompt = std::move(system_prompt);
  return config;
}

std::vector<Role> roles(const core::AgentState& state) {
  std::vector<Role> list;
  for (const Message& message : state.messages) list.push_back(message.role);
  return list;
}

// ---- the state's reducer ----------------------------------------------------

TEST(AgentStateReducer, MergesTheAgentsUpdatesAndIgnoresOtherKeys) {
  core::AgentState start;
  start.messages.push_back(Message::from_text(Role::kUser, "a"));
  start.iterations = 1;
  const Json b = Message::from_text(Role::kAssistant, "b").to_value();
  const Json c = tool_message("id", "c").to_value();
  struct Case {
    const char* label;
    Json update;
    std::vector<std::string> texts;
    std::uint32_t iterations;
  };
  // Messages are appended but iterations are replaced: starting from 1, an update of 3 gives 3,
  // not 4. An update that is not an object changes nothing.
  const Case cases[] = {
      {"empty object", Json::object(), {"a"}, 1},
      {"null", Json(nullptr), {"a"}, 1},
      {"a number", Json(7), {"a"}, 1},
      {"no messages", Json{{"messages", Json::array()}}, {"a"}, 1},
      {"iterations only", Json{{"iterations", 3u}}, {"a"}, 3},
      {"appended in order", Json{{"messages", {b, c}}}, {"a", "b", "c"}, 1},
      {"both", Json{{"messages", {b}}, {"iterations", 2u}}, {"a", "b"}, 2},
      {"other keys", Json{{"note", "x"}, {"messages", {b}}}, {"a", "b"}, 1},
      {"other key only", Json{{"note", Json::array()}}, {"a"}, 1},
  };
  for (const Case& test : cases) {
    const core::AgentState merged = agent_state_reducer(start, test.update);
    std::vector<std::string> texts;
    for (const Message& message : merged.messages) texts.push_back(message.text());
    EXPECT_EQ(texts, test.texts) << test.label;
    EXPECT_EQ(merged.iterations, test.iterations) << test.label;
  }
  // The table compares texts alone; comparing the whole message also covers the role and the call
  // id.
  EXPECT_EQ(agent_state_reducer(start, Json{{"messages", {c}}}).messages.back(), tool_message("id", "c"));
}

TEST(AgentStateReducer, AnUpdateThatDoesNotReadAsAStateIsASerializationError) {
  // The iteration count is an unsigned 32-bit number, so -1 and 4294967296 (one past the maximum)
  // are both out of range. The string "3" is not converted, and a message without content is
  // refused.
  const Json bad[] = {Json{{"iterations", -1}}, Json{{"iterations", 4294967296ull}}, Json{{"messages", "text"}},
                      Json{{"messages", {Json{{"role", "user"}}}}}, Json{{"iterations", "3"}}};
  for (const Json& update : bad) {
    try {
      agent_state_reducer(core::AgentState{}, update);
      // ADD_FAILURE does not leave the loop, so the remaining updates are still tried.
      ADD_FAILURE() << "merged " << update.dump();
    } catch (const graph::GraphError& error) {
      EXPECT_EQ(error.graph_kind(), graph::GraphErrorKind::kSerialization) << update.dump();
      // rfind with position 0 can match only at the start, which makes this a prefix check.
      EXPECT_EQ(std::string(error.what()).rfind("serialization: ", 0), 0u) << error.what();
    }
  }
}

TEST(AgentStateReducer, ToolMessagesCarryTheirCallIdAndAreCheckpointedAsThreeElements) {
  const Message message = tool_message("call-1", "ok");
  EXPECT_EQ(message.role, Role::kTool);
  EXPECT_EQ(message.text(), "ok");
  EXPECT_EQ(message.tool_call_id, "call-1");
  core::AgentState state;
  state.messages.push_back(message);
  // [[["tool", [["text", "ok"]], "call-1"]], 0]
  const std::vector<std::uint8_t> expected = {0x92, 0x91, 0x93, 0xa4, 't', 'o', 'o', 'l', 0x91, 0x92, 0xa4, 't', 'e',
                                              'x', 't', 0xa2, 'o', 'k', 0xa6, 'c', 'a', 'l', 'l', '-', '1', 0x00};
  EXPECT_EQ(state.write_msgpack(), expected);
}

// ---- runs -------------------------------------------------------------------

TEST(ReactAgent, AnswersAfterToolCallsWithTheWholeConversation) {
  auto model = std::make_shared<ScriptedChatModel>();
  // One tool turn followed by one answer makes two model calls, hence the 2 iterations expected
  // below.
  model->push_reply(tool_reply({call("c1", "echo", Json{{"x", 1}})}));
  model->push_reply_text("the answer");
  auto echo = echo_tool();
  ReactAgent agent(model, tools_of({echo}), capped(10, "be brief"));

  const core::AgentState done = agent.invoke("question");
  EXPECT_EQ(done.iterations, 2u);
  EXPECT_EQ(roles(done), (std::vector<Role>{Role::kUser, Role::kAssistant, Role::kTool, Role::kAssistant}));
  // The echoed object enters the conversation as compact JSON text.
  EXPECT_EQ(done.messages[2], tool_message("c1", R"({"x":1})"));
  EXPECT_EQ(done.messages.back().text(), "the answer");

  const auto calls = model->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The system prompt goes to the model only, in front of every request.
  EXPECT_EQ(calls[0].messages.front(), Message::from_text(Role::kSystem, "be brief"));
  // The second request holds the system prompt, the question, the assistant's tool call and the
  // tool result.
  EXPECT_EQ(calls[1].messages.size(), 4u);
  ASSERT_EQ(calls[0].options.tools.size(), 1u);
  EXPECT_EQ(calls[0].options.tools[0].name, "echo");
}

TEST(ReactAgent, PutsTheSystemPromptInFrontOnlyWhenTheConversationLacksOne) {
  struct Case {
    std::optional<std::string> prompt;
    std::string user;
    std::size_t request_size;
  };
  // A user text cannot start with a system message, so the prompt is always
  // added when set; an empty prompt is still a system message.
  const Case cases[] = {{std::nullopt, "hi", 1}, {"rules", "hi", 2}, {"", "hi", 2}};
  for (const Case& test : cases) {
    auto model = std::make_shared<ScriptedChatModel>();
    // Nothing is queued on this model, and the roles checked below show that it still gives one
    // assistant reply.
    ReactAgent agent(model, {}, capped(3, test.prompt));
    const core::AgentState done = agent.invoke(test.user);
    const auto calls = model->calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].messages.size(), test.request_size);
    if (test.prompt) {
      EXPECT_EQ(calls[0].messages[0], Message::from_text(Role::kSystem, *test.prompt));
    }
    EXPECT_EQ(roles(done), (std::vector<Role>{Role::kUser, Role::kAssistant}));  // never in the state
  }
}

TEST(ReactAgent, TheCapEndsTheRunWithoutErrorHoweverLargeItIs) {
  // The engine's step limit grows with the cap, so the cap, not the limit,
  // ends every run; an answer after the 12th call is not lost.
  struct Case {
    std::uint32_t cap;
    int answer_at;
    std::uint32_t iterations;
    std::size_t messages;
  };
  // A run stopped by the cap holds the user message plus a call and a result per turn, 1 + 2 *
  // cap: a cap of 3 gives 7 and 40 gives 81. Answering at call 13 gives 1 + 2 * 12 + 1 = 26, also
  // when the cap is exactly 13. A cap of 0 makes no model call at all.
  const Case cases[] = {{0, 0, 0, 1}, {3, 0, 3, 7}, {11, 0, 11, 23}, {12, 0, 12, 25},
                        {40, 0, 40, 81}, {20, 13, 13, 26}, {13, 13, 13, 26}};
  for (const Case& test : cases) {
    auto model = looping_model(test.answer_at);
    ReactAgent agent(model, tools_of({echo_tool()}), capped(test.cap));
    const core::AgentState done = agent.invoke("go");
    EXPECT_EQ(done.iterations, test.iterations) << test.cap;
    EXPECT_EQ(done.messages.size(), test.messages) << test.cap;
    EXPECT_EQ(model->calls(), static_cast<int>(test.iterations)) << test.cap;
    if (test.answer_at != 0) {
      EXPECT_EQ(done.messages.back().text(), "done");
    } else if (test.cap != 0) {
      // The tools of the last permitted turn still run, so no tool call is left without its
      // result.
      EXPECT_EQ(done.messages.back().role, Role::kTool) << test.cap;
    }
  }
  // The values fit the larger of 25 and 2 * cap + 2: 11 gives 24 and is raised to 25, while 12
  // gives 26. The largest cap gives 8589934592, which needs more than 32 bits.
  EXPECT_EQ(react_recursion_limit(0), 25u);
  EXPECT_EQ(react_recursion_limit(11), 25u);
  EXPECT_EQ(react_recursion_limit(12), 26u);
  EXPECT_EQ(react_recursion_limit(4294967295u), 8589934592u);
}

TEST(ReactAgent, TheCapEventNamesTheCap) {
  // The recorder has to exist before the run so that it sees the event.
  testing::TraceRecorder recorder;
  ReactAgent agent(looping_model(), tools_of({echo_tool()}), capped(2));
  agent.invoke("go");
  const auto lines = recorder.lines_of("tarnwick_agents::react");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DEBUG tarnwick_agents::react agent hit max_iterations max_iterations=2");
}

TEST(ReactAgent, AFailedModelCallEndsTheRunWithTheModelError) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_reply(tool_reply({call("c1", "echo")}));
  // The first turn succeeds, so the failure hits a run that already has a tool result; the run
  // still throws instead of returning the partial state.
  model->push_error(core::Error::provider("503: busy"));
  ReactAgent agent(model, tools_of({echo_tool()}), capped(10));
  try {
    agent.invoke("go");
    FAIL() << "the run succeeded";
  } catch (const graph::GraphError& error) {
    EXPECT_EQ(std::string(error.what()), "model error: provider error: 503: busy");
  }
}

TEST(ReactAgent, ToolOutcomesBecomeResultsAndTheLoopGoesOn) {
  auto model = std::make_shared<ScriptedChatModel>();
  // The finish reason says stop, yet the calls are run: their presence decides. The id "6" appears
  // twice on purpose, and each of the two calls gets its own result.
  model->push_reply(tool_reply({call("1", "text"), call("2", "number"), call("3", "object"), call("4", "missing"),
                                call("5", "fails"), call("6", "breaks"), call("6", "text")},
                               core::FinishReason::kStop));
  model->push_reply_text("done");
  ReactAgent agent(model,
                   tools_of({tool("text", [](const Json&) { return Json("abc"); }),
                             tool("number", [](const Json&) { return Json(7); }),
                             tool("object", [](const Json&) { return Json{{"b", 2}, {"a", Json::array({1, "x"})}}; }),
                             tool("fails",
                                  [](const Json&) -> Json {
                                    throw core::Error::tool_failed("fails", "disk full");
                                  }),
                             tool("breaks", [](const Json&) -> Json { throw std::logic_error("broken invariant"); })}),
                   capped(5));
  const core::AgentState done = agent.invoke("go");
  // A string result is inserted without quotes, other values as compact JSON with sorted keys, so
  // {"b", "a"} comes out as a before b. An unknown tool and both kinds of exception become
  // "error:" texts that the model can read.
  const std::vector<Message> expected = {
      tool_message("1", "abc"),
      tool_message("2", "7"),
      tool_message("3", R"({"a":[1,"x"],"b":2})"),
      tool_message("4", "error: unknown tool `missing`"),
      tool_message("5", "error: tool `fails` failed: disk full"),
      tool_message("6", "error: tool `breaks` panicked: broken invariant"),
      tool_message("6", "abc"),
  };
  // The user message, the assistant's reply, seven results and the final answer make 10; the
  // results sit at indexes 2 to 8.
  ASSERT_EQ(done.messages.size(), 10u);
  EXPECT_EQ(std::vector<Message>(done.messages.begin() + 2, done.messages.begin() + 9), expected);
  EXPECT_EQ(done.messages.back().text(), "done");
}

TEST(ReactAgent, AReplyWithoutCallsButFinishReasonToolCallsEndsAtTheToolsNode) {
  auto model = std::make_shared<ScriptedChatModel>();
  // The reverse mismatch: the reason announces tool calls but there are none. The run ends after
  // one iteration, with no tool message and no second model call.
  model->push_reply(testing::text_reply("thinking", "scripted", core::FinishReason::kToolCalls));
  ReactAgent agent(model, {}, capped(5));
  const core::AgentState done = agent.invoke("go");
  EXPECT_EQ(done.iterations, 1u);
  EXPECT_EQ(roles(done), (std::vector<Role>{Role::kUser, Role::kAssistant}));
}

TEST(ReactAgent, ResultsFollowCallOrderWhateverOrderTheToolsFinishIn) {
  auto model = std::make_shared<ScriptedChatModel>();
  // Run one after another, the calls would finish as 80, 0, 30. The order 0, 30, 80 checked below
  // therefore also shows that they overlap.
  model->push_reply(tool_reply({call("slow", "wait", Json{{"ms", 80}}), call("fast", "wait", Json{{"ms", 0}}),
                                call("mid", "wait", Json{{"ms", 30}})}));
  model->push_reply_text("done");
  std::mutex mutex;
  std::vector<std::string> finished;
  auto wait = tool("wait", [&](const Json& arguments) {
    runtime::sleep_for(std::chrono::milliseconds(arguments["ms"].get<int>()));
    // The lock is held until the return value is built, so finished.back() is still this call's
    // own entry.
    std::lock_guard lock(mutex);
    finished.push_back(std::to_string(arguments["ms"].get<int>()));
    return Json("waited " + finished.back());
  });
  ReactAgent agent(model, tools_of({wait}), capped(5));
  const core::AgentState done = agent.invoke("go");
  EXPECT_EQ(finished, (std::vector<std::string>{"0", "30", "80"}));
  EXPECT_EQ(std::vector<Message>(done.messages.begin() + 2, done.messages.begin() + 5),
            (std::vector<Message>{tool_message("slow", "waited 80"), tool_message("fast", "waited 0"),
                                  tool_message("mid", "waited 30")}));
}

TEST(ReactAgent, ToolConcurrencyBoundsTheCallsInFlight) {
  // A limit of 0 behaves like 1, and a limit of 16 cannot put more than the six calls in flight.
  for (const std::size_t concurrency : {0u, 1u, 3u, 16u}) {
    std::atomic<int> in_flight{0};
    std::atomic<int> peak{0};
    auto wait = tool("wait", [&](const Json&) {
      const int now = in_flight.fetch_add(1) + 1;
      int seen = peak.load();
      // Raises the peak to now unless another thread has already recorded more. A failed exchange
      // reloads seen, so the comparison is repeated against the current value.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // The pause keeps a call in flight long enough for others to overlap with it.
      runtime::sleep_for(50ms);
      in_flight.fetch_sub(1);
      return Json("ok");
    });
    std::vector<core::ToolCall> calls;
    for (int call_idx = 0; call_idx < 6; ++call_idx) calls.push_back(call(std::to_string(call_idx), "wait"));
    // Calls the tool runner directly, without an agent or model, so the concurrency limit is the
    // only thing that varies.
    const std::vector<Message> results = run_tool_calls(std::make_shared<const ToolMap>(tool_map_of(tools_of({wait}))), calls, concurrency);
    ASSERT_EQ(results.size(), 6u);
    const int expected_peak = static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(concurrency, 1), 6));
    EXPECT_LE(peak.load(), expected_peak) << concurrency;
    if (expected_peak > 1) {
      // The upper bound is strict, but reaching it depends on thread scheduling, so the lower
      // check asks just for some overlap.
      EXPECT_GT(peak.load(), 1) << concurrency;  // the calls do overlap
    }
  }
}

TEST(ReactAgent, CancellingARunStopsItsToolCallsAtOnce) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_reply(tool_reply({call("a", "hang"), call("b", "hang"), call("c", "hang")}));
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  auto hang = tool("hang", [&](const Json&) -> Json {
    started.fetch_add(1);
    try {
      runtime::sleep_for(30s);
    } catch (const runtime::Cancelled&) {
      cancelled.fetch_add(1);
      // The cancellation is counted and passed on; swallowing it would turn a cancelled call into
      // an ordinary result.
      throw;
    }
    return Json("woke");
  });
  ReactAgent agent(model, tools_of({hang}), capped(5));
  runtime::CancelToken token;
  // invoke() blocks this thread, so another one cancels, and it waits until all three calls are
  // sleeping so that each is interrupted midway.
  std::thread canceller([&] {
    while (started.load() < 3) std::this_thread::sleep_for(1ms);
    token.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  {
    // The token applies to the run started inside this block.
    runtime::CancelScope scope(token);
    EXPECT_THROW(agent.invoke("go"), runtime::Cancelled);
  }
  canceller.join();
  // Well below the 30 seconds a tool would sleep, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // invoke() may throw before the helper threads have unwound, so this waits up to 1000 * 5 ms = 5
  // seconds for their counts.
  for (int wait_idx = 0; wait_idx < 1000 && cancelled.load() < 3; ++wait_idx) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cancelled.load(), 3);  // the calls on helper threads were cancelled too
}

TEST(ReactAgent, CallsBeyondTheCapOfOneReplyAreAnsweredWithAnError) {
  std::vector<core::ToolCall> calls;
  // Three calls more than the cap. The error text expected below spells out 64, so it has to
  // change together with kMaxToolCallsPerReply.
  for (std::size_t call_idx = 0; call_idx < kMaxToolCallsPerReply + 3; ++call_idx) {
    calls.push_back(call("id" + std::to_string(call_idx), "echo", Json{{"n", call_idx}}));
  }
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_reply(tool_reply(calls));
  model->push_reply_text("done");
  auto echo = echo_tool();
  ReactAgent agent(model, tools_of({echo}), capped(5));
  const core::AgentState done = agent.invoke("go");
  EXPECT_EQ(echo->runs().size(), kMaxToolCallsPerReply);
  // The user message and the assistant's reply come first, then one result per call, including
  // those not run, then the answer. With a cap of 64 that is 2 + 67 + 1 = 70.
  ASSERT_EQ(done.messages.size(), 2 + calls.size() + 1);
  for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
    const Message& result = done.messages[2 + call_idx];
    EXPECT_EQ(result.tool_call_id, calls[call_idx].id);
    if (call_idx < kMaxToolCallsPerReply) {
      EXPECT_EQ(result.text(), R"({"n":)" + std::to_string(call_idx) + "}");
    } else {
      EXPECT_EQ(result.text(), "error: too many tool calls in one reply; only the first 64 were run");
    }
  }
}

TEST(ReactAgent, TwoDifferentToolsOfOneNameAreRefusedTheSameToolTwiceIsNot) {
  auto model = std::make_shared<ScriptedChatModel>();
  try {
    // These are two separate objects under one name, and the constructor itself refuses them.
    ReactAgent agent(model, tools_of({echo_tool("search"), echo_tool("search")}), capped(5));
    FAIL() << "built";
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kInvalidInput);
    EXPECT_EQ(std::string(error.what()),
              "invalid input: two different tools are named `search`; give each tool a name of its own");
  }
  // The same pointer is listed twice, which is accepted: the model is offered three schemas, but
  // the agent's own tool map keeps two entries.
  auto search = echo_tool("search");
  ReactAgent agent(model, tools_of({search, echo_tool("other"), search}), capped(5));
  agent.invoke("go");
  const auto calls = model->calls();
  ASSERT_EQ(calls[0].options.tools.size(), 3u);  // every schema is offered, duplicates included
  EXPECT_EQ(calls[0].options.tools[2].name, "search");
  EXPECT_EQ(agent.tools().size(), 2u);
}

TEST(ReactAgent, RunsAtTheSameTimeKeepTheirOwnConversationsAndLeaveNoCheckpoints) {
  // Each run asks its echo tool for its own user text, then answers with the tool's result.
  auto model = std::make_shared<FunctionModel>([](const std::vector<Message>& messages) {
    // The last message alone tells the turn: a user message leads to the tool call, a tool result
    // to the answer. The model holds no state of its own, so a mixed-up conversation would show in
    // the answer text.
    if (messages.back().role == Role::kUser) {
      // Gives the other threads time to start, so that the runs overlap.
      runtime::sleep_for(5ms);
      return tool_reply({call("c", "echo", Json(messages.back().text()))});
    }
    return testing::text_reply("saw " + messages.back().text() + " after " + std::to_string(messages.size()));
  });
  auto agent = std::make_shared<ReactAgent>(model, tools_of({echo_tool()}), capped(5));
  std::vector<std::thread> threads;
  std::vector<std::string> answers(8);
  for (std::size_t run_idx = 0; run_idx < answers.size(); ++run_idx) {
    // The index is captured by value because the loop goes on changing it. The vector already has
    // its full size, so each thread writes an element of its own.
    threads.emplace_back([&, run_idx] { answers[run_idx] = agent->invoke("run " + std::to_string(run_idx)).messages.back().text(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t run_idx = 0; run_idx < answers.size(); ++run_idx) {
    // The size is 3 when the answer is formed: the user text, the tool call and its result. A
    // larger number would mean that messages of another run had leaked in.
    EXPECT_EQ(answers[run_idx], "saw run " + std::to_string(run_idx) + " after 3");
  }
  // The cast yields null if the graph uses another kind of checkpointer. A thread count of 0 shows
  // that the finished runs left nothing stored.
  auto store = std::dynamic_pointer_cast<graph::InMemoryCheckpointer>(agent->graph()->checkpointer());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->thread_count(), 0u);
}

}  // namespace
}  // namespace tarnwick::agents
