// LlmJudge: asks a chat model how well a prediction matches a reference
// answer, for a verdict of a score in [0.0, 1.0] and a short reasoning, read
// through structured output (schema "JudgeScore", strict). LlmJudgeScorer is
// the same judgement as a harness scorer.
//
//   auto judge = std::make_shared<const LlmJudge>(model, std::nullopt);
//   JudgeScore verdict = judge->judge("Paris", "The capital is Paris.");
//
// Failures are core::Error: the model's own unchanged, the structured
// wrapper's for a reply that is empty or not JSON (Error::other), and
// Error::parse "LlmJudge: malformed JudgeScore: ..." or "LlmJudge: score S
// out of [0.0, 1.0]" for a verdict of the wrong shape or range. No retries:
// one model call per judged pair.
//
// Thread safety: a judge is immutable; any number of threads may judge with
// one at the same time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/evaluation/scorer.hpp"

namespace tarnwick::core {
class ChatModel;
class StructuredChatModel;
}  // namespace tarnwick::core

namespace tarnwick::evaluation {

// Used when a judge is given no criteria.
inline constexpr std::string_view kDefaultJudgeCriteria =
    "Does the prediction match the reference answer in meaning and factual content? Paraphrases count as "
    "correct. Missing key facts, factual errors, or off-topic content should lower the score.";

// The verdict, as the model wrote it once accepted.
struct JudgeScore {
  float score = 0.0F;     // finite, within [0.0, 1.0]
  std::string reasoning;  // not trimmed

  // The record as core's reader reads it (core/record.hpp).
  static constexpr std::string_view kRecordName = "JudgeScore";
  static constexpr auto record_fields();
};

class LlmJudge {
 public:
  // `criteria`: nullopt for the default criteria; any text, the empty one
  // included, is used as it is. REQUIRES: model is not null.
  LlmJudge(std::shared_ptr<core::ChatModel> model, std::optional<std::string> criteria);

  // One model call. Throws core::Error (see the file comment).
  JudgeScore judge(std::string_view prediction, std::string_view reference) const;
  // The pairs (prediction, reference) one after another, in order; the first
  // failure ends the batch (later pairs are not sent) and is thrown.
  std::vector<JudgeScore> judge_batch(const std::vector<std::pair<std::string, std::string>>& pairs) const;

  const std::string& criteria() const noexcept { return criteria_; }
  // The structured wrapper around the caller's model: the model's one holder here.
  const std::shared_ptr<core::StructuredChatModel>& judge_model() const noexcept { return model_; }

 private:
  std::string criteria_;
  std::shared_ptr<core::StructuredChatModel> model_;
};

// The harness scorer "llm_judge" (or the name its creator gives): the
// judge's score of the output against the expected text, with the judge's
// reasoning as the explanation. A case without expected text fails with
// Error::invalid_input "LlmJudgeScorer requires `expected`" before any call.
class LlmJudgeScorer final : public Scorer {
 public:
  LlmJudgeScorer(std::string name, std::shared_ptr<const LlmJudge> judge)
      : name_(std::move(name)), judge_(std::move(judge)) {}
  const std::string& name() const noexcept override { return name_; }
  CaseScore score(std::string_view input, std::string_view output,
                  std::optional<std::string_view> expected) const override;
  bool waits() const noexcept override { return true; }

 private:
  std::string name_;
  std::shared_ptr<const LlmJudge> judge_;
};

// A scorer named "llm_judge" over a new judge of `model` and `criteria`.
std::shared_ptr<LlmJudgeScorer> make_llm_judge_scorer(std::shared_ptr<core::ChatModel> model,
                                                      std::optional<std::string> criteria);

}  // namespace tarnwick::evaluation
