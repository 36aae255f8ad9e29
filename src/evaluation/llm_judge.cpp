/*
 * Asks a chat model to grade a prediction against a reference answer and turns its JSON reply into
 * a checked score with its reasoning. The constructor wraps the model once with a fixed schema.
 * Each judgement then builds two messages, makes one structured call, reads the reply strictly by
 * shape and tests the score's range last. The scorer and the batch both go through that same path,
 * so they share its checks and errors. Nothing is changed after construction.
 */
#include "tarnwick/evaluation/llm_judge.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "tarnwick/core/nearest_float.hpp"
#include "tarnwick/core/structured.hpp"

namespace tarnwick::evaluation {
namespace {

constexpr std::string_view kSystemPrompt =
    "You are a strict evaluator. Score how well a prediction matches a reference answer on a 0.0\u20131.0 scale "
    "based on the given criteria. Return ONLY the JSON object specified by the schema. Keep reasoning short "
    "(\u22642 sentences).";

constexpr std::string_view kVerdictName = "JudgeScore";

// The bounds given here only inform the model; check_range tests the score again once it has been
// read.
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

core::Error malformed(const core::JsonError& mismatch) {
  return core::Error::parse(fmt::format("LlmJudge: malformed JudgeScore: {}", mismatch.what()));
}

// A JSON number as the nearest 32-bit float, as a float parse of the same
// digits would give it.
float number_as_float(const core::Json& number) {
  // The unsigned test must come first: nlohmann's is_number_integer is also true for unsigned
  // values, and one above the signed 64-bit maximum would come out negative. Integers go straight
  // to float, without a first rounding to double.
  if (number.is_number_unsigned()) return static_cast<float>(number.get<std::uint64_t>());
  if (number.is_number_integer()) return static_cast<float>(number.get<std::int64_t>());
  return core::nearest_float(number.get<double>());
}

float read_score(const core::Json& value) {
  if (!value.is_number()) throw malformed(core::invalid_type(core::describe_json(value), "f32"));
  return number_as_float(value);
}

std::string read_reasoning(const core::Json& value) {
  if (!value.is_string()) throw malformed(core::invalid_type(core::describe_json(value), "a string"));
  return value.get<std::string>();
}

// The verdict from the reply: {"score": number, "reasoning": string} with
// other members ignored, or [number, string].
JudgeScore read_verdict(const core::Json& value) {
  constexpr std::string_view kExpected = "struct JudgeScore with 2 elements";
  if (value.is_array()) {
    if (value.size() != 2) throw malformed(core::invalid_length(value.size(), kExpected));
    // Braced initialisers are evaluated left to right, so when both items have the wrong type the
    // score's error is the one thrown.
    return {read_score(value[0]), read_reasoning(value[1])};
  }
  if (!value.is_object()) throw malformed(core::invalid_type(core::describe_json(value), "struct JudgeScore"));
  // Both members are looked up before either is read: {"score": "high"} fails for the missing
  // reasoning, not for the type of its score.
  const auto score = value.find("score");
  if (score == value.end()) throw malformed(core::missing_field("score"));
  const auto reasoning = value.find("reasoning");
  if (reasoning == value.end()) throw malformed(core::missing_field("reasoning"));
  return {read_score(*score), read_reasoning(*reasoning)};
}

// The shortest digits that read back as the same float, without an exponent
// and without ".0" for whole numbers ("1.2", "2", "inf").
std::string float_text(float value) {
  // Fixed notation of a float stays below 64 characters, sign included: the largest takes 39
  // digits, and the smallest ones fewer than 50 characters.
  char digits[64];
  const auto written = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  return std::string(digits, written.ptr);
}

void check_range(float score) {
  // The test sees the value already rounded to float: 1.00000001 has become 1.0 and passes, while
  // 1.2 is refused and shown as "1.2".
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
  // The reference precedes the prediction here, the reverse of the parameter order. The texts are
  // format arguments, so braces inside them are copied as they are.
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
  // If a judgement throws, the verdicts collected so far are lost with the vector.
  for (const auto& [prediction, reference] : pairs) verdicts.push_back(judge(prediction, reference));
  return verdicts;
}

CaseScore LlmJudgeScorer::score(std::string_view, std::string_view output,
                                std::optional<std::string_view> expected) const {
  if (!expected) throw core::Error::invalid_input("LlmJudgeScorer requires `expected`");
  JudgeScore verdict = judge_->judge(output, *expected);
  // Widening keeps the float's exact value, so a verdict of 0.9 becomes about 0.89999998 as a
  // double.
  return {static_cast<double>(verdict.score), std::move(verdict.reasoning)};
}

std::shared_ptr<LlmJudgeScorer> make_llm_judge_scorer(std::shared_ptr<core::ChatModel> model,
                                                      std::optional<std::string> criteria) {
  return std::make_shared<LlmJudgeScorer>("llm_judge",
                                          std::make_shared<const LlmJudge>(std::move(model), std::move(criteria)));
}

}  // namespace tarnwick::evaluation
