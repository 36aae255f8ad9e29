/*
 * Asks a chat model which of two responses to the same input is better and maps its verdict back
 * to the caller's left and right. The compare step may show the pair in swapped order, picked by a
 * hash of the texts, and reads the structured reply into a raw judgement. The verdict speaks of A
 * and B, so the swap flag must be kept until the winner is translated. A reply that cannot be
 * read, or that names an unknown winner, becomes an error rather than a tie.
 */
#include "tarnwick/evaluation/pairwise.hpp"

#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/core/record.hpp"
#include "tarnwick/core/structured.hpp"
#include "tarnwick/evaluation/siphash.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::evaluation {

// Only `winner` has no default, so a reply may omit the other two although the schema lists all
// three as required.
constexpr auto RawJudgement::record_fields() {
  return std::make_tuple(core::record_field("winner", &RawJudgement::winner),
                         core::record_field_or_default("confidence", &RawJudgement::confidence),
                         core::record_field_or_default("reason", &RawJudgement::reason));
}

namespace {

constexpr std::string_view kSchemaName = "PairwiseJudgement";
constexpr std::string_view kSystemPrompt =
    "You are a strict pairwise evaluator. Two candidate responses (A and B) are given for the same input. Return "
    "ONLY the JSON object specified by the schema. Keep `reason` short (\u22642 sentences).";

// The candidate a normalised winner names: 0 for A, 1 for B, 2 for a tie.
std::optional<int> candidate_of(std::string_view winner) {
  if (winner == "a") return 0;
  if (winner == "b") return 1;
  // The words besides "tie" lie outside the schema's enum; accepting them tolerates a judge that
  // strays from it.
  if (winner == "tie" || winner == "draw" || winner == "equal" || winner == "neither") return 2;
  return std::nullopt;
}

}  // namespace

const std::string_view kDefaultPairwiseCriteria =
    "Pick the response that better answers the user's input \u2014 accuracy, completeness, helpfulness, and "
    "absence of hallucinations matter. Treat tone differences as ties unless the criteria say otherwise.";

std::string_view pairwise_winner_name(PairwiseWinner winner) noexcept {
  switch (winner) {
    case PairwiseWinner::kLeft:
      return "left";
    case PairwiseWinner::kRight:
      return "right";
    case PairwiseWinner::kTie:
      return "tie";
  }
  return "tie";
}

RawJudgement RawJudgement::from_value(const core::Json& value) { return core::read_record<RawJudgement>(value); }

// Depends on the three texts alone, so comparing the same triple again shows it in the same order.
bool pairwise_order_swapped(std::string_view input, std::string_view left, std::string_view right) noexcept {
  constexpr std::string_view kSeparator = "\xff";
  SipHash13 hasher(std::array<std::uint8_t, 16>{});
  // The byte 0xff never occurs in valid UTF-8, so ending each piece with it keeps "ab" then "c"
  // apart from "a" then "bc", which would otherwise feed the hash the same bytes.
  for (const std::string_view piece : {input, kSeparator, left, kSeparator, right, kSeparator}) hasher.update(piece);
  return (hasher.finish() & 1) == 0;
}

const core::Json& PairwiseEvaluator::verdict_schema() {
  // Built on the first call and shared afterwards; initialising a local static is thread-safe.
  static const core::Json schema = [] {
    core::Json winner = {{"type", "string"},
                         {"enum", {"A", "B", "tie"}},
                         {"description", "Which candidate is better, or 'tie'."}};
    core::Json confidence = {{"type", "number"}, {"minimum", 0.0}, {"maximum", 1.0}};
    core::Json reason = {{"type", "string"}, {"description", "\u22642 sentences."}};
    return core::Json{{"type", "object"},
                      {"properties", {{"winner", winner}, {"confidence", confidence}, {"reason", reason}}},
                      {"required", {"winner", "confidence", "reason"}}};
  }();
  return schema;
}

PairwiseEvaluator::PairwiseEvaluator(std::shared_ptr<core::ChatModel> model, std::optional<std::string> criteria)
    : criteria_(criteria ? std::move(*criteria) : std::string(kDefaultPairwiseCriteria)),
      judge_(std::make_shared<core::StructuredChatModel>(std::string(kSchemaName), verdict_schema(), std::move(model),
                                                         true)) {}

PairwiseResult PairwiseEvaluator::compare(std::string_view input, std::string_view left, std::string_view right,
                                          bool randomize_order) const {
  const bool is_swapped = randomize_order && pairwise_order_swapped(input, left, right);
  const std::string_view candidate_a = is_swapped ? right : left;
  const std::string_view candidate_b = is_swapped ? left : right;
  std::vector<core::Message> messages;
  messages.push_back(core::Message::from_text(core::Role::kSystem, std::string(kSystemPrompt)));
  messages.push_back(core::Message::from_text(
      core::Role::kUser, fmt::format("Criteria:\n{}\n\nInput:\n{}\n\nResponse A:\n{}\n\nResponse B:\n{}",
                                     text::trim(criteria_), input, candidate_a, candidate_b)));
  // Outside the try below, so a failure of the model call reaches the caller unchanged and only
  // unreadable judgements get the "pairwise" wording.
  const core::Json reply = judge_->invoke_structured(std::move(messages), core::ChatOptions());

  RawJudgement judgement;
  try {
    judgement = RawJudgement::from_value(reply);
  } catch (const core::JsonError& error) {
    throw core::Error::other(fmt::format("pairwise: bad judgement json: {}", error.what()));
  }
  // Out-of-range confidence is pulled to the nearer end, not refused: -0.2 becomes 0 here, and 1.7
  // becomes 1 further down.
  float confidence = judgement.confidence < 0.0f ? 0.0f : judgement.confidence;
  // The schema offers "A" and "B" while candidate_of matches lower-case spellings exactly, so
  // folding has to come first.
  const std::string winner = text::fold_ascii(judgement.winner);
  const std::optional<int> candidate = candidate_of(winner);
  if (!candidate) {
    throw core::Error::other(fmt::format("pairwise: judge returned unknown winner `{}`{}", text::quoted_part(winner),
                                         text::cut_note(winner, "winner")));
  }
  if (confidence > 1.0f) confidence = 1.0f;

  PairwiseResult result;
  result.confidence = confidence;
  result.reason = std::move(judgement.reason);
  if (*candidate == 2) {
    result.winner = PairwiseWinner::kTie;
  } else {
    // Undoes the swap. With is_swapped true, A showed the right response: a winner of "a" gives
    // candidate 0, true != true is false, and the result is kRight. Without a swap the same reply
    // gives kLeft.
    const bool is_left = (*candidate == 0) != is_swapped;
    result.winner = is_left ? PairwiseWinner::kLeft : PairwiseWinner::kRight;
  }
  return result;
}

}  // namespace tarnwick::evaluation
