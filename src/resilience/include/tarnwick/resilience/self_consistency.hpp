// Self-consistency chat model: asks the inner model the same question
// `samples` times at one fixed temperature, all samples at once, lets a
// voting function pick one of the answers, and returns it with the token
// usage of every successful sample added up. Partial failures are not
// reported: the successful samples vote. Only when every sample failed is
// the failure of the lowest-numbered sample returned, unchanged. Streams are
// the inner model's, with the caller's options: no sampling, no vote.
//
// Thread safety: immutable after construction; each invoke owns its samples
// (tasks on the shared runtime, each with its own copies of the input). A
// cancelled caller cancels the samples still running and waits for them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"

namespace tarnwick::resilience {

// Chooses among the successful responses (in sample order): the index of
// the chosen one, or nullopt for no choice (the first response is taken, as
// it is for an index past the end). Called from many threads at once.
using VoteFn = std::function<std::optional<std::size_t>(std::span<const core::ChatResponse> responses)>;

// The default vote: each response's key is its text under the full Unicode
// lower-case mapping (final sigma included), with leading and trailing white
// space removed and every inner run of Unicode White_Space made one space.
// The key with the highest count wins (of tied keys, the one reached first
// in sample order); the result is the first response with that key. nullopt
// for an empty list.
std::optional<std::size_t> normalize_vote_text(std::span<const core::ChatResponse> responses);

// The key normalize_vote_text gives one text.
std::string vote_key(std::string_view text);

// A vote by keys, one per response in sample order (nullopt: the response
// abstains): keys are compared exactly, the key with the highest count wins
// (of tied keys, the one reached first in sample order), and the result is
// the first response with that key. nullopt when no response gave a key.
std::optional<std::size_t> vote_by_key(std::span<const std::optional<std::string>> keys);

class SelfConsistencyChatModel final : public core::ChatModel {
 public:
  static constexpr float kDefaultTemperature = 0.7F;

  // A `samples` of 0 counts as 1; a null voter is normalize_vote_text.
  SelfConsistencyChatModel(std::shared_ptr<core::ChatModel> inner, std::size_t samples,
                           float temperature = kDefaultTemperature, std::shared_ptr<const VoteFn> voter = nullptr);

  std::string_view name() const override { return inner_->name(); }
  std::string cache_identity() const override {
    const std::string inner[] = {std::to_string(samples_), inner_->cache_identity()};
    return core::wrapped_identity("self_consistency", inner);
  }
  std::size_t samples() const noexcept { return samples_; }
  float temperature() const noexcept { return temperature_; }

 private:
  // Every sample gets the caller's options with the temperature replaced by
  // this model's. The result is the chosen response's message, model and
  // finish reason with each usage count summed over the successful samples.
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  std::shared_ptr<core::ChatModel> inner_;
  std::shared_ptr<const VoteFn> voter_;
  std::size_t samples_;
  float temperature_;
};

}  // namespace tarnwick::resilience
