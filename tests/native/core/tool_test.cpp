/*
 * Tests the Tool interface and the typed tools built on it. A typed tool decodes its JSON
 * arguments into a record through RecordTraits, calls a function with it and encodes the returned
 * record as JSON. The tests follow that path: decoding by name and by position, the error text
 * when decoding fails, the function's own errors, and many runs at once. Counters and recorded
 * runs show whether the function was reached.
 */
#include "tarnwick/core/tool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_chat_model.hpp"
#include "tarnwick/core/typed_tool.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::core {

// The supervisor's records, as the agents will declare them.
struct HandoffArgs {
  std::string worker;
  std::string message;
};
struct HandoffResult {
  std::string worker;
  std::string reply;
};
struct FinishArgs {
  std::string answer;
};

// Must be specialised before make_typed_tool is used with the record. kName is what error messages
// call the record, and the order of kFields is the order of array elements and of the search for
// missing fields: {} reports `worker`, not `message`.
template <>
struct RecordTraits<HandoffArgs> {
  static constexpr std::string_view kName = "HandoffArgs";
  static constexpr auto kFields =
      std::make_tuple(record_field("worker", &HandoffArgs::worker), record_field("message", &HandoffArgs::message));
};
template <>
struct RecordTraits<HandoffResult> {
  static constexpr std::string_view kName = "HandoffResult";
  static constexpr auto kFields =
      std::make_tuple(record_field("worker", &HandoffResult::worker), record_field("reply", &HandoffResult::reply));
};
template <>
struct RecordTraits<FinishArgs> {
  static constexpr std::string_view kName = "FinishArgs";
  static constexpr auto kFields = std::make_tuple(record_field("answer", &FinishArgs::answer));
};

namespace {

using ::tarnwick::testing::RecordingTool;

ToolSchema schema_named(std::string name) {
  return ToolSchema{std::move(name), "Does a thing.", Json{{"type", "object"}}};
}

// A wrapper tool (as the caching, retrying and timing tools are): it forwards
// the schema, so it carries the inner tool's name.
class ForwardingTool final : public Tool {
 public:
  explicit ForwardingTool(std::shared_ptr<Tool> inner) : inner_(std::move(inner)) {}
  ToolSchema schema() const override { return inner_->schema(); }

 private:
  // Calls the inner tool's run, not its do_run, so whatever run does around the work also happens
  // for the inner tool.
  Json do_run(Json arguments) override { return inner_->run(std::move(arguments)); }
  std::shared_ptr<Tool> inner_;
};

TEST(Tool, NameIsTheSchemasName) {
  auto calculator = std::make_shared<RecordingTool>(schema_named("calculator"), [](const Json&) { return Json(4); });
  EXPECT_EQ(calculator->name(), "calculator");
  EXPECT_EQ(calculator->schema_calls(), 1);  // taken from a fresh schema, not stored apart

  ForwardingTool wrapper(calculator);
  EXPECT_EQ(wrapper.name(), "calculator");
  EXPECT_EQ(wrapper.schema(), calculator->schema());
  EXPECT_EQ(wrapper.run(Json{{"expression", "2+2"}}), Json(4));
  // Stops the test here if nothing was recorded, since the next line indexes the first run.
  ASSERT_EQ(calculator->runs().size(), 1u);
  EXPECT_EQ(*calculator->runs()[0], (Json{{"expression", "2+2"}}));
}

TEST(Tool, ACancelledCallerNeverRunsTheTool) {
  auto calculator = std::make_shared<RecordingTool>(schema_named("calculator"), [](const Json&) { return Json(4); });
  // run takes no token; it learns of the cancellation from the scope open around the call, so the
  // scope has to be alive at that point.
  runtime::CancelScope scope;
  scope.cancel();
  try {
    calculator->run(Json::object());
    FAIL() << "the tool ran";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "cancelled");
  }
  EXPECT_TRUE(calculator->runs().empty());
}

class HandoffTool : public ::testing::Test {
 protected:
  // Declared before tool_, whose function increments it through this; members are destroyed in
  // reverse order, so the counter outlives the tool.
  std::atomic<int> calls_{0};
  std::shared_ptr<TypedTool> tool_ = make_typed_tool<HandoffArgs, HandoffResult>(
      schema_named("handoff"), [this](HandoffArgs args) {
        calls_.fetch_add(1);
        // Thrown after the count goes up: this is the function failing, as opposed to arguments
        // that never decode.
        if (args.worker == "ghost") throw Error::invalid_input("unknown worker `ghost`");
        return HandoffResult{args.worker, "done: " + args.message};
      });

  // Returns the text of the error run raises, checking on the way that it is kInvalidInput, or "no
  // failure" when run succeeds.
  std::string failure_of(Json arguments) {
    try {
      tool_->run(std::move(arguments));
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput);
      return error.what();
    }
    return "no failure";
  }
};

TEST_F(HandoffTool, DecodesObjectsAndArraysAndReturnsTheResultRecord) {
  EXPECT_EQ(tool_->name(), "handoff");
  EXPECT_EQ(tool_->schema(), schema_named("handoff"));

  // The unknown member "extra" is ignored in an object, whereas a surplus array element is
  // refused.
  const Json by_name = tool_->run(Json{{"worker", "math"}, {"message", "2+2"}, {"extra", {1, 2}}});
  EXPECT_EQ(by_name, (Json{{"worker", "math"}, {"reply", "done: 2+2"}}));
  // The result is an ordinary JSON object: its keys come out sorted.
  EXPECT_EQ(to_json_text(by_name), R"({"reply":"done: 2+2","worker":"math"})");

  const Json by_position = tool_->run(Json::array({"math", "3+3"}));
  EXPECT_EQ(by_position, (Json{{"worker", "math"}, {"reply", "done: 3+3"}}));
  EXPECT_EQ(calls_.load(), 2);
}

TEST_F(HandoffTool, RefusesArgumentsThatDoNotDecodeWithoutCallingTheFunction) {
  // Arguments and the exact error text for each: missing fields, wrong lengths, wrong member
  // types, and values that are neither object nor array.
  const struct {
    Json arguments;
    const char* display;
  } cases[] = {
      {Json{{"message", "hi"}}, "invalid input: tool `handoff` args: missing field `worker`"},
      {Json{{"worker", "math"}}, "invalid input: tool `handoff` args: missing field `message`"},
      {Json::object(), "invalid input: tool `handoff` args: missing field `worker`"},
      {Json::array({"math"}),
       "invalid input: tool `handoff` args: invalid length 1, expected struct HandoffArgs with 2 elements"},
      {Json::array(), "invalid input: tool `handoff` args: invalid length 0, expected struct HandoffArgs with 2 elements"},
      {Json::array({"math", "hi", "more"}),
       "invalid input: tool `handoff` args: invalid length 3, expected fewer elements in array"},
      {Json{{"worker", 5}, {"message", "hi"}},
       "invalid input: tool `handoff` args: invalid type: integer `5`, expected a string"},
      // Members are read in key order: "message" is met before "worker".
      {Json{{"worker", 5}, {"message", nullptr}}, "invalid input: tool `handoff` args: invalid type: null, expected a string"},
      {Json::array({true, "hi"}), "invalid input: tool `handoff` args: invalid type: boolean `true`, expected a string"},
      {Json("math"), "invalid input: tool `handoff` args: invalid type: string \"math\", expected struct HandoffArgs"},
      {Json(nullptr), "invalid input: tool `handoff` args: invalid type: null, expected struct HandoffArgs"},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(failure_of(test_case.arguments), test_case.display) << to_json_text(test_case.arguments);
  }
  // Still zero after all the cases, so decoding finishes before the function is called.
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(HandoffTool, PassesTheFunctionsErrorOnUnchanged) {
  try {
    tool_->run(Json{{"worker", "ghost"}, {"message", "hi"}});
    FAIL() << "the handoff succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput);
    // No "tool `handoff` args:" prefix: that marks decoding errors only. The kind is the same for
    // both, so the text is what tells them apart.
    EXPECT_STREQ(error.what(), "invalid input: unknown worker `ghost`");
  }
}

TEST(TypedTool, FinishReturnsTheSingleKeyAnswer) {
  // One record serves as both arguments and result, so a decoded value should encode back to the
  // same object.
  auto finish = make_typed_tool<FinishArgs, FinishArgs>(schema_named("finish"), [](FinishArgs args) { return args; });
  EXPECT_EQ(finish->run(Json{{"answer", "42"}}), (Json{{"answer", "42"}}));
  try {
    finish->run(Json::array());
    FAIL() << "an empty array decoded";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "invalid input: tool `finish` args: invalid length 0, expected struct FinishArgs with 1 element");
  }
}

TEST(TypedTool, RunsConcurrently) {
  std::atomic<int> calls{0};
  // calls is captured by reference, so it has to outlive the tasks; the get calls below wait for
  // them.
  std::shared_ptr<Tool> finish = make_typed_tool<FinishArgs, FinishArgs>(schema_named("finish"), [&calls](FinishArgs args) {
    calls.fetch_add(1);
    return args;
  });
  std::vector<runtime::JoinHandle<Json>> handles;
  for (int task_idx = 0; task_idx < 100; ++task_idx) {
    // Both captures are copies: each task shares ownership of the tool and keeps its own number
    // while the loop variable moves on.
    handles.push_back(runtime::spawn([finish, task_idx] { return finish->run(Json{{"answer", std::to_string(task_idx)}}); }));
  }
  for (int task_idx = 0; task_idx < 100; ++task_idx) {
    // Each task must get its own number back, which would fail if concurrent runs shared decoded
    // arguments.
    EXPECT_EQ(handles[task_idx].get(), (Json{{"answer", std::to_string(task_idx)}}));
  }
  EXPECT_EQ(calls.load(), 100);
}

}  // namespace
}  // namespace tarnwick::core
