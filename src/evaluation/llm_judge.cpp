#include "tarnwick/evaluation/llm_judge.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "tarnwick/core/record.hpp"
#include "tarnwick/core/structured.hpp"

namespace tarnwick::evaluation {

constexpr auto JudgeScore::record_fields() {
  return std::make_tuple(core::record_field("score", &JudgeScore::score),
                         core::record_field("reasoning", &JudgeScore::reasoning));
}

namespace {

constexpr std::string_view kSystemPrompt =
    "You are a strict evaluator. Score how well a prediction matches a reference answer on a 0.0\u20131.0 scale "
    "based on the given criteria. Return ONLY the JSON object specified by the schema. Keep reasoning short "
    "(\u22642 sentences).";

constexpr std::string_view kVerdictName = "JudgeScore";

core::Json judge_score_schema() {
  core::Json score = {{"type", "number"},
                      {"minimum", 0.0},
                      {"maximum", 1.0},
                      {"description", "0.0 = wrong, 1.0 = fully correct"}};
  core::Json reasoning = {{"type", "string"}, {"description", "\u22642 sentences explaining the score"}};
  return {{"type", "object"},
          {"properties", {{"score", std::move(score)}, {"reasoning", std::move(reasoning)}}},
          {"required", core::Json::array({"score", "reasoning"})}};
}

// The verdict from the reply: {"score": number, "reasoning": string} with
// other members ignored, or [number, string].
JudgeScore read_verdict(const core::Json& value) {
  try {
    return core::read_record<JudgeScore>(value);
  } catch (const core::JsonError& mismatch) {
    throw core::Error::parse(fmt::format("LlmJudge: malformed JudgeScore: {}", mismatch.what()));
  }
}

// The shortest digits that read back as the same float, without an exponent
// and without ".0" for whole numbers ("1.2", "2", "inf").
std::string float_text(float value) {
  char digits[64];
  const auto written = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  return std::string(digits, written.ptr);
}

void check_range(float score) {
  if (std::isfinite(score) && score >= 0.0F && score <= 1.0F) return;
  throw core::Error::parse(fmt::format("LlmJudge: score {} out of [0.0, 1.0]", float_text(score)));
}

}  // namespace

LlmJudge::LlmJudge(std::shared_ptr<core::ChatModel> model, std::optional<std::string> criteria)
    : criteria_(criteria ? std::move(*criteria) : std::string(kDefaultJudgeCriteria)),
      model_(std::make_shared<core::StructuredChatModel>(std::string(kVerdictName), judge_score_schema(),
                                                         std::move(model), true)) {}

JudgeScore LlmJudge::judge(std::string_view prediction, std::string_view reference) const {
  std::vector<core::Message> messages;
  messages.reserve(2);
  messages.push_back(core::Message::from_text(core::Role::kSystem, std::string(kSystemPrompt)));
  messages.push_back(core::Message::from_text(
      core::Role::kUser,
      fmt::format("Criteria:\n{}\n\n---\n\nReference answer:\n{}\n\n---\n\nPrediction:\n{}\n\nScore the prediction.",
                  criteria_, reference, prediction)));
  JudgeScore verdict = read_verdict(model_->invoke_structured(std::move(messages), core::ChatOptions{}));
  check_range(verdict.score);
  return verdict;
}

std::vector<JudgeScore> LlmJudge::judge_batch(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::vector<JudgeScore> verdicts;
  verdicts.reserve(pairs.size());
  for (const auto& [prediction, reference] : pairs) verdicts.push_back(judge(prediction, reference));
  return verdicts;
}

CaseScore LlmJudgeScorer::score(std::string_view, std::string_view output,
                                std::optional<std::string_view> expected) const {
  if (!expected) throw core::Error::invalid_input("LlmJudgeScorer requires `expected`");
  JudgeScore verdict = judge_->judge(output, *expected);
  return {static_cast<double>(verdict.score), std::move(verdict.reasoning)};
}

std::shared_ptr<LlmJudgeScorer> make_llm_judge_scorer(std::shared_ptr<core::ChatModel> model,
                                                      std::optional<std::string> criteria) {
  return std::make_shared<LlmJudgeScorer>("llm_judge",
                                          std::make_shared<const LlmJudge>(std::move(model), std::move(criteria)));
}

}  // namespace tarnwick::evaluation
