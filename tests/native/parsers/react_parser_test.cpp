/*
 * Feeds hand-written model replies to the ReAct parser and checks the step, the scanned value or
 * the error that comes back. parse_react_step_text turns a reply into a final answer or an action
 * with its tool and input, and throws core::Error when neither is complete. scan_react_markers is
 * the lower-level lookup, returning the text behind one label or nullopt. The cases are mostly
 * tables walked by a loop, with the reply streamed into the assertion so that a failure shows
 * which row broke. The last test pins the prompt text that asks the model for this format.
 */
#include "tarnwick/parsers/react_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"

namespace tarnwick::parsers {
namespace {

using core::Json;

// One reply with the step it must give. A thought of nullopt means that no thought was found, and
// input is Json because the type matters too: 42 must arrive as a number, while 2+2 is no valid
// JSON and must arrive as a string.
struct ActionCase {
  std::string reply;
  std::optional<std::string> thought;
  std::string tool;
  Json input;
};

TEST(ParseReactStep, ReadsActionSteps) {
  // Labels match in any case and with Markdown marks around them. A closed code fence is taken off
  // and its content parsed, even with text trailing after it, but an unclosed fence stays in the
  // value, which is then a plain string. An empty fence gives the empty string.
  const std::vector<ActionCase> cases = {
      {"Thought: need data\nAction: search\nAction Input: {\"q\": \"x\"}", "need data", "search", {{"q", "x"}}},
      {"**Action:** search\n**Action Input:** \"rust\"", std::nullopt, "search", "rust"},
      {"### Thought: hmm\n### Action: calc\n### Action Input: 2+2", "hmm", "calc", "2+2"},
      {"ACTION : search\nAction Input: 42", std::nullopt, "search", 42},
      // A stop marker has no room before its colon, so this input line stays in the action's value.
      {"Action: search\naction input\t: 42", std::nullopt, "search\naction input\t: 42", 42},
      {"Thought: a\nAction: one\nAction Input: 1\nObservation: r\nThought: b\nAction: two\nAction Input: 2",
       "a", "one", 1},
      {"Action: x\nAction Input: ```json\n{\"a\": [1, 2]}\n```", std::nullopt, "x", {{"a", {1, 2}}}},
      {"Action: x\nAction Input: ```{\"a\": 1}```", std::nullopt, "x", {{"a", 1}}},
      {"Action: x\nAction Input: ```json\n{\"a\": 1}", std::nullopt, "x", "```json\n{\"a\": 1}"},
      {"Action: x\nAction Input: ```json\n{\"a\": 1}\n``` trailing", std::nullopt, "x", {{"a", 1}}},
      {"Action: x\nAction Input: hello world", std::nullopt, "x", "hello world"},
      {"Action: x\nAction Input: null", std::nullopt, "x", nullptr},
      {"Action: x\nAction Input: ```\n```", std::nullopt, "x", ""},
      {"Thought: multi\nline\r\nAction: web_search\r\nAction Input: {\"q\": 1}\r\n", "multi\nline", "web_search",
       {{"q", 1}}},
      {"I will look.\nAction: see Action: inline\nAction Input: {}", std::nullopt, "see Action: inline",
       Json::object()},
      {"Reaction: no\nAction: yes\nAction Input: []", std::nullopt, "yes", Json::array()},
      {"Thought: \xE6\x97\xA5\xE6\x9C\xAC\nAction: t\nAction Input: \"\xC3\xA9\"", "\xE6\x97\xA5\xE6\x9C\xAC", "t",
       "\xC3\xA9"},
  };
  for (const ActionCase& test_case : cases) {
    const ReactStep step = parse_react_step_text(test_case.reply);
    EXPECT_EQ(step.kind, ReactStep::Kind::kAction) << test_case.reply;
    EXPECT_EQ(step.thought, test_case.thought) << test_case.reply;
    EXPECT_EQ(step.tool, test_case.tool) << test_case.reply;
    // The input is dereferenced, so an action step must hold one even when the reply says null.
    // That row expects a JSON null, which is not the same as a missing input.
    EXPECT_EQ(*step.input, test_case.input) << test_case.reply;
  }
}

TEST(ParseReactStep, FinalAnswerWinsOverAnAction) {
  // A label ends the answer only where it starts a line: "42\nAction: x" gives 42, but "see
  // Action: above" is kept whole. Bold marks around the label go, while those of the answer itself
  // stay.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"Final Answer: 42", std::nullopt, "42"},
      {"Thought: done\nFinal Answer: 42\nAction: x\nAction Input: y", "done", "42"},
      {"Final Answer: line one\nline two\nObservation: x", std::nullopt, "line one\nline two"},
      {"Final Answer: see Action: above", std::nullopt, "see Action: above"},
      {"**Final Answer:** **bold**", std::nullopt, "**bold**"},
      {"Thought: ok\r\n\r\nfinal answer:\r\n  It is 7.\r\n", "ok", "It is 7."},
  };
  for (const auto& [reply, thought, answer] : cases) {
    const ReactStep step = parse_react_step_text(reply);
    EXPECT_EQ(step.kind, ReactStep::Kind::kFinal) << reply;
    EXPECT_EQ(step.thought, thought) << reply;
    EXPECT_EQ(step.answer, answer) << reply;
  }
}

TEST(ParseReactStep, FailsWithTheMissingPart) {
  // Shared start of the messages for replies with no usable label. What follows is the reply in
  // quotes with its line feeds escaped, cut to at most 100 bytes. A bare "Final Answer:" also
  // lands here, since an empty answer counts as none.
  const std::string no_pair = "parse error: ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in ";
  // One byte over the preview limit, so the message shows 100 letters and an ellipsis. The row
  // with exactly 100 letters must show no ellipsis.
  const std::string reply_101(101, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Action Input: {}", "parse error: ReAct parse: found `Action Input:` but no `Action:`"},
      {"Action: x", "parse error: ReAct parse: found `Action:` but no `Action Input:`"},
      {"Action: x\nAction Input:   ", "parse error: ReAct parse: found `Action:` but no `Action Input:`"},
      {"", no_pair + "\"\""},
      {"Final Answer:", no_pair + "\"Final Answer:\""},
      {"MyAction: x\nMyAction Input: y", no_pair + "\"MyAction: x\\nMyAction Input: y\""},
      {reply_101, no_pair + "\"" + std::string(100, 'a') + "...\""},
      {std::string(100, 'a'), no_pair + "\"" + std::string(100, 'a') + "\""},
      // The cut falls inside a two-byte character: the preview stops before it.
      {std::string(99, 'a') + "\xC3\xA9z", no_pair + "\"" + std::string(99, 'a') + "...\""},
  };
  for (const auto& [reply, message] : cases) {
    try {
      parse_react_step_text(reply);
      // Reached only if the parser returns normally; without it, a reply that is wrongly accepted
      // would pass unnoticed.
      ADD_FAILURE() << "no failure for " << reply;
    } catch (const core::Error& error) {
      EXPECT_EQ(error.kind(), core::ErrorKind::kParse);
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

TEST(ScanReactMarkers, ValueEndsAtTheNextMarkerLine) {
  // Indentation and bold marks do not hide the label that ends the value.
  EXPECT_EQ(scan_react_markers("Thought: a\n  **Action:** b", "Thought"), "a");
  EXPECT_EQ(scan_react_markers("Thought: a\nThought: b", "Thought"), "a");
  // The next label follows the colon directly, so the value is empty and reported as absent.
  EXPECT_EQ(scan_react_markers("Thought:Action: x", "Thought"), std::nullopt);
  // The label may stand in the middle of a line after a space, but the next two checks show that
  // it must be a whole word.
  EXPECT_EQ(scan_react_markers("x Thought : y", "Thought"), "y");
  EXPECT_EQ(scan_react_markers("xThought: y", "Thought"), std::nullopt);
  EXPECT_EQ(scan_react_markers("Thoughts: y", "Thought"), std::nullopt);
}

TEST(ScanReactMarkers, StaysLinearOnRepeatedLabels) {
  std::string reply;
  // Builds 1,000,000 bytes of labels that no colon follows. A parser that rescans the rest of the
  // text at each near match would take quadratic time here.
  for (int line_idx = 0; line_idx < 50000; ++line_idx) reply += "action action ***   ";
  reply += "\nAction: go\nAction Input: 1";
  EXPECT_EQ(parse_react_step_text(reply).tool, "go");
}

TEST(ReactFormatInstructions, ListsToolsOrTheNoToolsNotice) {
  const std::string head = "You have access to the following tools:\n";
  const std::string tail =
      "\n\nUse the following format to reason:\n\nThought: reason about what to do next.\nAction: <exact name of one "
      "of the tools above>\nAction Input: <JSON object, or a plain string, matching the tool's expected input>\n"
      "Observation: (the tool's response will be provided here)\n... (Thought/Action/Action Input/Observation may "
      "repeat)\n\nWhen you have enough information to answer the user's question, respond with:\n\nThought: I have "
      "the final answer.\nFinal Answer: <your final answer to the user>";
  const std::string no_tools = "(no tools available \xE2\x80\x94 you must respond with Final Answer only)";
  // The sizes guard the expected literals themselves, so an accidental edit to them stops the test
  // before the comparison.
  ASSERT_EQ(head.size(), 40u);
  ASSERT_EQ(tail.size(), 481u);
  ASSERT_EQ(no_tools.size(), 64u);  // 62 characters, the em dash taking three bytes
  // Tools are joined by single line feeds with none after the last, because the tail brings its
  // own blank line.
  EXPECT_EQ(react_format_instructions_text({"search: web search", "calc: arithmetic"}),
            head + "- search: web search\n- calc: arithmetic" + tail);
  EXPECT_EQ(react_format_instructions_text({}), head + no_tools + tail);
}

}  // namespace
}  // namespace tarnwick::parsers
