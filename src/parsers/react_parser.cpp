/*
 * Turns a model's free-text ReAct reply into a step holding either a final answer or a tool call,
 * and builds the prompt text that asks for that format. Each label is scanned independently from
 * the start of the reply: a case-folded copy is searched, and the offsets found there cut the
 * value out of the original text. That relies on folding keeping every byte offset unchanged. A
 * value runs until a line opening with a stop marker. The tool input then loses its code fence and
 * is read as JSON, or kept as a string.
 */
#include "tarnwick/parsers/react_parser.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::parsers {

namespace {

using text::find_folded;
using text::fold_ascii;
using text::trim;

// Folded already: the search runs over a folded copy of the text.
constexpr std::array<std::string_view, 5> kStopMarkers = {"thought:", "action input:", "action:", "observation:",
                                                           "final answer:"};
constexpr std::size_t kPreviewBytes = 100;
constexpr std::string_view kFence = "```";

// Bytes allowed just before a label. Spaces count, so a label in mid-line is found, while
// "Reaction:" does not match "Action" because an 'e' precedes it.
bool is_label_lead(char byte) noexcept {
  return byte == '\t' || byte == '\n' || byte == '\r' || byte == ' ' || byte == '#' || byte == '*';
}

bool is_decoration(char byte) noexcept { return byte == ' ' || byte == '\t' || byte == '#' || byte == '*'; }

// The offset just past the colon of the first counting occurrence of the
// label, or npos.
std::size_t find_label(std::string_view folded, std::string_view folded_label) {
  std::size_t from = 0;
  while (true) {
    const std::size_t match = find_folded(folded, folded_label, from);
    if (match == std::string_view::npos) return match;
    // Moving on before the checks lets every rejected match continue the search without looping on
    // the same offset.
    from = match + 1;
    if (match > 0 && !is_label_lead(folded[match - 1])) continue;
    std::size_t after = match + folded_label.size();
    while (after < folded.size() && (folded[after] == ' ' || folded[after] == '\t' || folded[after] == '*')) ++after;
    // Requiring the colon here keeps "Action" from matching "Action Input:", where the next byte
    // after the spaces is 'i'.
    if (after < folded.size() && folded[after] == ':') return after + 1;
  }
}

// Where the value in `rest` ends: at the start of the first line of `rest`
// that begins with a stop marker (the decoration before the marker goes with
// it), else at its end.
std::size_t value_end(std::string_view folded_rest) {
  std::size_t end = folded_rest.size();
  for (std::string_view marker : kStopMarkers) {
    std::size_t from = 0;
    // `end` only shrinks, so later markers search just the part still kept and the earliest stop
    // wins whatever the marker order. For "search\n**Action Input: {}" the match is at 9, `back`
    // falls to 7 and `end` becomes 6, leaving "search".
    while (from < end) {
      const std::size_t match = find_folded(folded_rest, marker, from);
      if (match == std::string_view::npos || match >= end) break;
      std::size_t back = match;
      while (back > 0 && is_decoration(folded_rest[back - 1])) --back;
      // Only decoration precedes the marker, so the value is empty and no other marker can end it
      // sooner.
      if (back == 0) {
        end = 0;
        break;
      }
      if (folded_rest[back - 1] == '\n' || folded_rest[back - 1] == '\r') {
        end = std::min(end, back - 1);
        break;
      }
      // A marker in mid-line is ordinary text; a later one may still open a line.
      from = match + 1;
    }
  }
  return end;
}

// The input text with a surrounding code fence (and its language tag)
// removed; an unclosed fence leaves the text whole.
std::string_view strip_fence(std::string_view input) {
  if (input.size() <= 2 || !input.starts_with(kFence)) return input;
  std::string_view rest = input.substr(kFence.size());
  if (const std::size_t feed = rest.find('\n'); feed != std::string_view::npos) rest.remove_prefix(feed + 1);
  // Tested before the search below, so fences inside the content survive when the input itself
  // ends with one. Otherwise the first fence closes the block and whatever follows it is dropped.
  if (rest.ends_with(kFence)) return rest.substr(0, rest.size() - kFence.size());
  if (const std::size_t fence = rest.find(kFence); fence != std::string_view::npos) return rest.substr(0, fence);
  return input;
}

core::Json read_input(std::string_view input) {
  const std::string_view text = trim(strip_fence(input));
  // Reached when the fence held nothing, as in "```\n```".
  if (text.empty()) return core::Json(std::string());
  try {
    return core::parse_json(text);
  } catch (const core::JsonError&) {
    // Input that does not parse as JSON is a plain string argument, not an error.
    return core::Json(std::string(text));
  }
}

}  // namespace

// An empty value gives nullopt just like a missing label, and later occurrences of the label are
// not tried.
std::optional<std::string> scan_react_markers(std::string_view text, std::string_view label) {
  const std::string folded = fold_ascii(text);
  const std::size_t start = find_label(folded, fold_ascii(label));
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t value_start = start;
  while (value_start < folded.size() && folded[value_start] == '*') ++value_start;
  const std::string_view folded_rest = std::string_view(folded).substr(value_start);
  const std::string_view value = trim(text.substr(value_start, value_end(folded_rest)));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

ReactStep parse_react_step_text(std::string_view reply) {
  ReactStep step;
  step.thought = scan_react_markers(reply, "Thought");
  // A final answer wins over an action wherever the two stand in the reply.
  if (std::optional<std::string> answer = scan_react_markers(reply, "Final Answer")) {
    step.kind = ReactStep::Kind::kFinal;
    step.answer = std::move(*answer);
    return step;
  }
  std::optional<std::string> action = scan_react_markers(reply, "Action");
  const std::optional<std::string> input = scan_react_markers(reply, "Action Input");
  if (!action && !input) {
    std::string preview(text::prefix_on_boundary(reply, kPreviewBytes));
    if (preview.size() < reply.size()) preview += "...";
    throw core::Error::parse("ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in " +
                             text::quoted(preview));
  }
  if (!action) throw core::Error::parse("ReAct parse: found `Action Input:` but no `Action:`");
  if (!input) throw core::Error::parse("ReAct parse: found `Action:` but no `Action Input:`");
  step.kind = ReactStep::Kind::kAction;
  step.tool = std::move(*action);
  step.input = read_input(*input);
  return step;
}

std::string react_format_instructions_text(const std::vector<std::string>& tool_lines) {
  std::string text = "You have access to the following tools:\n";
  if (tool_lines.empty()) {
    text += "(no tools available \xE2\x80\x94 you must respond with Final Answer only)";
  }
  for (std::size_t line_idx = 0; line_idx < tool_lines.size(); ++line_idx) {
    if (line_idx > 0) text.push_back('\n');
    text += "- " + tool_lines[line_idx];
  }
  // The labels shown here must stay in step with those the scanner looks for and stops at.
  text +=
      "\n\nUse the following format to reason:\n\n"
      "Thought: reason about what to do next.\n"
      "Action: <exact name of one of the tools above>\n"
      "Action Input: <JSON object, or a plain string, matching the tool's expected input>\n"
      "Observation: (the tool's response will be provided here)\n"
      "... (Thought/Action/Action Input/Observation may repeat)\n\n"
      "When you have enough information to answer the user's question, respond with:\n\n"
      "Thought: I have the final answer.\n"
      "Final Answer: <your final answer to the user>";
  return text;
}

}  // namespace tarnwick::parsers
