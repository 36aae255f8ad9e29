// The pairwise evaluator: a chat model, asked through structured output,
// picks the better of two answers to one input. The answers are shown as A
// and B in an order fixed per (input, left, right) triple, so that a judge
// biased towards a position does not always favour the same side; the
// verdict is mapped back onto the caller's left and right.
//
// Thread safety: immutable once built; compare() may run on many threads at
// once (as far as the model allows, which the chat-model contract requires).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/core/json.hpp"

namespace tarnwick::core {
class ChatModel;
class StructuredChatModel;
}  // namespace tarnwick::core

namespace tarnwick::evaluation {

enum class PairwiseWinner { kLeft, kRight, kTie };

// "left", "right" or "tie".
std::string_view pairwise_winner_name(PairwiseWinner winner) noexcept;

struct PairwiseResult {
  PairwiseWinner winner = PairwiseWinner::kTie;
  float confidence = 0.0f;  // within [0, 1]
  std::string reason;       // as the judge gave it
};

// The verdict as the judge's JSON gives it: an object with "winner" (a
// string, required), "confidence" (a number, narrowed to single precision;
// 0 when missing) and "reason" (a string; empty when missing), other keys
// ignored; or an array of one to three items read in that order. Throws
// core::JsonError in the record wording ("missing field `winner`",
// "invalid type: null, expected a string", ...).
struct RawJudgement {
  std::string winner;
  float confidence = 0.0f;
  std::string reason;

  // The record as core's reader reads it (core/record.hpp).
  static constexpr std::string_view kRecordName = "RawJudgement";
  static constexpr auto record_fields();

  static RawJudgement from_value(const core::Json& value);
};

// Whether the triple is shown swapped (A = right, B = left): SipHash-1-3
// keyed with sixteen zero bytes over input, 0xFF, left, 0xFF, right, 0xFF
// is even. The same in every process.
bool pairwise_order_swapped(std::string_view input, std::string_view left, std::string_view right) noexcept;

// The criteria a judge is given when the caller gives none.
extern const std::string_view kDefaultPairwiseCriteria;

class PairwiseEvaluator {
 public:
  // `criteria` is kept as given (also an empty one); nullopt takes the
  // default. REQUIRES: model is not null.
  PairwiseEvaluator(std::shared_ptr<core::ChatModel> model, std::optional<std::string> criteria);

  // One model call, blocking. With randomize_order false, A is `left`.
  // Throws the model's (or the structured-output adapter's) core::Error
  // unchanged, or core::Error (Other) "pairwise: bad judgement json: {}" /
  // "pairwise: judge returned unknown winner `{}`".
  PairwiseResult compare(std::string_view input, std::string_view left, std::string_view right,
                         bool randomize_order) const;

  const std::string& criteria() const noexcept { return criteria_; }
  // The verdict schema sent with every request.
  static const core::Json& verdict_schema();

 private:
  std::string criteria_;
  std::shared_ptr<core::StructuredChatModel> judge_;
};

}  // namespace tarnwick::evaluation
