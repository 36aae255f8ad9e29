#include "tarnwick/evaluation/pairwise.hpp"

#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_fields.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/core/structured.hpp"
#include "tarnwick/evaluation/siphash.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::evaluation {
namespace {

constexpr std::string_view kSchemaName = "PairwiseJudgement";
constexpr std::string_view kRecordName = "struct RawJudgement";
constexpr std::string_view kSystemPrompt =
    "You are a strict pairwise evaluator. Two candidate responses (A and B) are given for the same input. Return "
    "ONLY the JSON object specified by the schema. Keep `reason` short (\u22642 sentences).";

float read_confidence(const core::Json& value) {
  if (!value.is_number()) throw core::invalid_type(core::describe_json(value), "f32");
  // Narrowed to the nearest float; beyond the float range it is infinite
  // (which the clamp then bounds), not the undefined result of a plain cast.
  const double number = value.get<double>();
  constexpr double kLargest = std::numeric_limits<float>::max();
  if (number > kLargest) return std::numeric_limits<float>::infinity();
  if (number < -kLargest) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(number);
}

// The candidate a normalised winner names: 0 for A, 1 for B, 2 for a tie.
std::optional<int> candidate_of(std::string_view winner) {
  if (winner == "a") return 0;
  if (winner == "b") return 1;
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

RawJudgement RawJudgement::from_value(const core::Json& value) {
  RawJudgement judgement;
  if (value.is_object()) {
    const auto winner = value.find("winner");
    if (winner == value.end()) throw core::missing_field("winner");
    judgement.winner = read_text_field(*winner);
    if (const auto confidence = value.find("confidence"); confidence != value.end()) {
      judgement.confidence = read_confidence(*confidence);
    }
    if (const auto reason = value.find("reason"); reason != value.end()) judgement.reason = read_text_field(*reason);
    return judgement;
  }
  if (value.is_array()) {
    if (value.empty() || value.size() > 3) {
      throw core::invalid_length(value.size(), "struct RawJudgement with 1 to 3 elements");
    }
    judgement.winner = read_text_field(value[0]);
    if (value.size() > 1) judgement.confidence = read_confidence(value[1]);
    if (value.size() > 2) judgement.reason = read_text_field(value[2]);
    return judgement;
  }
  throw core::invalid_type(core::describe_json(value), kRecordName);
}

bool pairwise_order_swapped(std::string_view input, std::string_view left, std::string_view right) noexcept {
  constexpr std::string_view kSeparator = "\xff";
  SipHash13 hasher(std::array<std::uint8_t, 16>{});
  for (const std::string_view piece : {input, kSeparator, left, kSeparator, right, kSeparator}) hasher.update(piece);
  return (hasher.finish() & 1) == 0;
}

const core::Json& PairwiseEvaluator::verdict_schema() {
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
  const core::Json reply = judge_->invoke_structured(std::move(messages), core::ChatOptions());

  RawJudgement judgement;
  try {
    judgement = RawJudgement::from_value(reply);
  } catch (const core::JsonError& error) {
    throw core::Error::other(fmt::format("pairwise: bad judgement json: {}", error.what()));
  }
  float confidence = judgement.confidence < 0.0f ? 0.0f : judgement.confidence;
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
    const bool is_left = (*candidate == 0) != is_swapped;
    result.winner = is_left ? PairwiseWinner::kLeft : PairwiseWinner::kRight;
  }
  return result;
}

}  // namespace tarnwick::evaluation
