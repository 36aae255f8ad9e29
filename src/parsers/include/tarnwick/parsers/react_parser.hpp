// The text ReAct format: a model that drives tools through plain text
// answers in labelled lines ("Thought:", then "Action:" and "Action Input:",
// or "Final Answer:"); each reply parses into one step. Labels match in any
// letter case (A to Z folded) and may be decorated with Markdown emphasis or
// heading marks ("**Action:**", "### Thought:"); an action input may come in
// a code fence.
//
// Pure functions; any thread, at the same time. Each parse is linear in the
// reply.
//
//   parse_react_step_text("Thought: need data\nAction: search\nAction Input: {\"q\": \"x\"}")
//       // action step: tool "search", input {"q":"x"}, thought "need data"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/json.hpp"

namespace tarnwick::parsers {

// One parsed reply: an action (a tool and its input) or the final answer.
struct ReactStep {
  enum class Kind { kAction, kFinal };

  Kind kind = Kind::kFinal;
  std::optional<std::string> thought;
  std::string tool;      // kAction: never empty
  core::BoxedJson input; // kAction: the input read as JSON, or the JSON string of its text
  std::string answer;    // kFinal: never empty
};

// The value of the first line-leading `label` followed by a colon (spaces,
// tabs and asterisks may stand between them): the text after the colon up
// to the next line that begins with a stop marker ("Thought:", "Action
// Input:", "Action:", "Observation:", "Final Answer:"), trimmed; nullopt
// when the label is absent or its value is empty.
std::optional<std::string> scan_react_markers(std::string_view text, std::string_view label);

// The step of a reply; a final answer wins over an action in the same reply.
// Throws core::Error::parse, in these texts:
//   "ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in "
//     followed by the reply's first 100 bytes (then "...") in quoted form;
//   "ReAct parse: found `Action Input:` but no `Action:`";
//   "ReAct parse: found `Action:` but no `Action Input:`".
ReactStep parse_react_step_text(std::string_view reply);

// The instruction text teaching the format, listing `tool_lines` (one "- "
// line each; a fixed notice when there are none).
std::string react_format_instructions_text(const std::vector<std::string>& tool_lines);

}  // namespace tarnwick::parsers
