#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/tools/workspace/workspace.hpp"

namespace tarnwick::tools::workspace {
namespace {

using core::Json;

// Gives the text of the error a call throws, or "" when it succeeds, so an unexpected success
// shows up as a mismatch with the expected message.
std::string planning_failure(core::Tool& tool, Json arguments) {
  try {
    tool.run(std::move(arguments));
  } catch (const core::Error& error) {
    return error.what();
  }
  return "";
}

// Flattens each item to content#id:status, such as "a#1:pending", so one comparison covers order,
// ids and statuses and leaves the changing timestamps out.
std::vector<std::string> texts_of(const Json& result) {
  std::vector<std::string> texts;
  for (const Json& item : result["items"]) texts.push_back(item["content"].get<std::string>() + "#" +
                                                           std::to_string(item["id"].get<int>()) + ":" +
                                                           item["status"].get<std::string>());
  return texts;
}

// The blank string and the number 3 are skipped without using up an id, and " b " keeps its
// spaces. `content` goes in after the list, which makes it item 3. Clearing does not reset the
// counter, so the next item gets 4.
TEST(Planning, AddTakesUsableItemsThenContentAndIdsNeverRepeat) {
  PlanningTool plan;
  const Json added = plan.run(Json{{"action", "add"}, {"items", {"a", "  ", 3, " b "}}, {"content", "c"}});
  EXPECT_EQ(texts_of(added), (std::vector<std::string>{"a#1:pending", " b #2:pending", "c#3:pending"}));
  EXPECT_EQ(added["summary"], (Json{{"done", 0}, {"in_progress", 0}, {"pending", 3}, {"total", 3}}));
  const Json& first = added["items"][0];
  EXPECT_EQ(first["created_at_ms"], first["updated_at_ms"]);
  EXPECT_EQ(first.dump().substr(0, 12), "{\"content\":\"");  // keys in ascending order
  EXPECT_EQ(plan.run(Json{{"action", "clear"}})["items"], Json::array());
  EXPECT_EQ(texts_of(plan.run(Json{{"action", "add"}, {"content", "d"}})), (std::vector<std::string>{"d#4:pending"}));
  // clear() returns how many items it removed, here only "d".
  EXPECT_EQ(plan.clear(), 1u);
  EXPECT_TRUE(plan.snapshot().empty());
}

// Synonyms are stored under one name: "completed" comes back as "done", and "doing" or
// "in-progress" as "in_progress".
TEST(Planning, StatusesAndUpdates) {
  PlanningTool plan;
  plan.run(Json{{"action", "add"}, {"items", {"one", "two", "three"}}});
  EXPECT_EQ(plan.run(Json{{"action", "set_status"}, {"id", 2}, {"status", "completed"}})["items"][1]["status"],
            "done");
  plan.run(Json{{"action", "set_status"}, {"id", 3}, {"status", "canceled"}});
  const Json listed = plan.run(Json{{"action", "list"}});
  // A cancelled item counts in the total but has no counter of its own, so 1 done and 1 pending
  // stand beside a total of 3.
  EXPECT_EQ(listed["summary"], (Json{{"done", 1}, {"in_progress", 0}, {"pending", 1}, {"total", 3}}));
  const Json updated = plan.run(Json{{"action", "update"}, {"id", 1}, {"content", "ONE"}});
  EXPECT_EQ(texts_of(updated)[0], "ONE#1:pending");
  // An update replaces the text and keeps the creation time.
  EXPECT_EQ(updated["items"][0]["created_at_ms"], listed["items"][0]["created_at_ms"]);
  for (const char* word : {"doing", "in-progress", "in_progress"}) {
    EXPECT_EQ(plan.run(Json{{"action", "set_status"}, {"id", 1}, {"status", word}})["items"][0]["status"],
              "in_progress");
  }
}

TEST(Planning, FailuresChangeNothing) {
  PlanningTool plan;
  plan.run(Json{{"action", "add"}, {"items", {"one", "two", "three"}}});
  const Json before = plan.run(Json{{"action", "list"}});
  // Ids must be non-negative JSON integers, so 2.0 and -1 count as missing. 4294967297 is 2^32 +
  // 1: cut to 32 bits it would become 1 and hit an existing item, so the message must show the
  // full number.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json("add"), "planning: missing `action`"},
      {Json{{"action", "List"}}, "planning: unknown action `List`"},
      {Json{{"action", "add"}, {"items", {"  ", ""}}}, "planning(add): provide `items` (list) or `content` (string)"},
      {Json{{"action", "add"}, {"items", "a"}}, "planning(add): provide `items` (list) or `content` (string)"},
      {Json{{"action", "set_status"}, {"id", 2.0}, {"status", "done"}}, "planning(set_status): missing `id`"},
      {Json{{"action", "set_status"}, {"id", -1}, {"status", "done"}}, "planning(set_status): missing `id`"},
      {Json{{"action", "set_status"}, {"id", 1}}, "planning(set_status): missing `status`"},
      {Json{{"action", "set_status"}, {"id", 1}, {"status", "Done"}}, "planning: unknown status Done"},
      {Json{{"action", "set_status"}, {"id", 1}, {"status", " done"}}, "planning: unknown status  done"},
      {Json{{"action", "set_status"}, {"id", 99}, {"status", "done"}}, "planning: no todo with id 99"},
      {Json{{"action", "set_status"}, {"id", 4294967297ULL}, {"status", "done"}},
       "planning: no todo with id 4294967297"},
      {Json{{"action", "update"}, {"content", "x"}}, "planning(update): missing `id`"},
      {Json{{"action", "update"}, {"id", 1}}, "planning(update): missing `content`"},
      {Json{{"action", "update"}, {"id", 1}, {"content", "   "}}, "planning(update): content is empty"},
      {Json{{"action", "update"}, {"id", 7}, {"content", "x"}}, "planning: no todo with id 7"},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(planning_failure(plan, arguments), "invalid input: " + expected) << arguments.dump();
  }
  // Compares the whole reply, timestamps included, so a failed call that merely touched an item
  // would show.
  EXPECT_EQ(plan.run(Json{{"action", "list"}}), before);
}

// The parser neither folds case nor trims: "Pending" and "done " give no status, and neither does
// an empty string.
TEST(Planning, StatusWordsAreExact) {
  const std::vector<std::pair<std::string, std::optional<TodoStatus>>> cases = {
      {"pending", TodoStatus::kPending},     {"doing", TodoStatus::kInProgress}, {"complete", TodoStatus::kDone},
      {"canceled", TodoStatus::kCancelled}, {"Pending", std::nullopt},          {"done ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_todo_status(text), expected) << text;
}

}  // namespace
}  // namespace tarnwick::tools::workspace
