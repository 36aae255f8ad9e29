/*
 * Asks the inner model the same question several times and merges the samples into one answer by
 * vote. An invoke gathers one outcome per sample, drops the failures, lets the voter pick among
 * the successes and returns that response with the usage of all of them. The default voter reduces
 * each text to a folded key and picks the first response of the most frequent key. Streaming
 * bypasses sampling and voting.
 */
#include "tarnwick/resilience/self_consistency.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sample_vote.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/fan_out.hpp"
#include "tarnwick/text/case_mapping.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::resilience {
namespace {

core::Usage add_usage(core::Usage sum, const core::Usage& usage) {
  sum.prompt += usage.prompt;
  sum.completion += usage.completion;
  sum.total += usage.total;
  sum.cache_creation += usage.cache_creation;
  sum.cache_read += usage.cache_read;
  return sum;
}

}  // namespace

// The default vote: answers that differ only in letter case and white space
// count as one.
std::string vote_key(std::string_view text) {
  const std::string lowered = text::to_lower(text);
  std::string key;
  key.reserve(lowered.size());
  bool pending_space = false;
  for (std::size_t at = 0; at < lowered.size();) {
    const auto [code_point, length] = text::decode_utf8_at(lowered, at);
    if (text::is_white_space(code_point)) {
      // White space is only remembered here and written before the next visible character, so runs
      // shrink to one space and leading or trailing space vanishes: "  Hello \n World " becomes
      // "hello world".
      pending_space = !key.empty();
    } else {
      if (pending_space) key.push_back(' ');
      pending_space = false;
      key.append(lowered, at, length);
    }
    at += length;
  }
  return key;
}

// Picks the winner in one pass, updating the best as counts grow. For keys a, b, b, a: a leads at
// index 0, b takes over with two, then a draws level and wins back by its earlier first index,
// giving 0. Returns nullopt when no key is present.
std::optional<std::size_t> vote_by_key(std::span<const std::optional<std::string>> keys) {
  // Per key: its count and the first response that has it.
  struct Tally {
    std::size_t count = 0;
    std::size_t first_idx = 0;
  };
  // The map's keys are views into the strings of `keys`, which must stay in place while the
  // tallies are used.
  std::map<std::string_view, Tally, std::less<>> tallies;
  std::optional<std::size_t> best_idx;
  std::size_t best_count = 0;
  for (std::size_t response_idx = 0; response_idx < keys.size(); ++response_idx) {
    // A response without a key abstains but keeps its place, so the returned index still refers to
    // the full list.
    if (!keys[response_idx]) continue;
    auto [entry, is_new] = tallies.try_emplace(*keys[response_idx]);
    if (is_new) entry->second.first_idx = response_idx;
    ++entry->second.count;
    // Ties go to the key whose first response comes first.
    const bool beats = entry->second.count > best_count ||
                       (entry->second.count == best_count && entry->second.first_idx < *best_idx);
    if (beats) {
      best_count = entry->second.count;
      best_idx = entry->second.first_idx;
    }
  }
  return best_idx;
}

std::optional<std::size_t> normalize_vote_text(std::span<const core::ChatResponse> responses) {
  std::vector<std::optional<std::string>> keys;
  keys.reserve(responses.size());
  for (const core::ChatResponse& response : responses) keys.emplace_back(vote_key(response.message.text()));
  return vote_by_key(keys);
}

core::ChatResponse choose_sample(std::vector<runtime::Outcome<core::ChatResponse>> outcomes, const VoteFn& voter) {
  std::vector<core::ChatResponse> responses;
  responses.reserve(outcomes.size());
  std::exception_ptr first_failure;
  for (runtime::Outcome<core::ChatResponse>& outcome : outcomes) {
    if (outcome.has_value()) {
      responses.push_back(std::move(outcome).value());
    } else if (!first_failure) {
      // Only the earliest failure in sample order is kept, and it matters only if no sample
      // succeeded.
      first_failure = outcome.error();
    }
  }
  if (responses.empty()) {
    if (first_failure) std::rethrow_exception(first_failure);
    throw core::Error::other("SelfConsistencyChatModel: all samples failed");
  }
  // The voter sees the successes alone, so its index counts within `responses`, not within the
  // original samples.
  const std::optional<std::size_t> vote = voter(responses);
  // A voter that abstains or names an index past the end falls back to the first success.
  const std::size_t chosen_idx = vote && *vote < responses.size() ? *vote : 0;
  // Summed before the chosen response is moved out, while the list is still whole.
  const core::Usage usage = std::accumulate(
      responses.begin(), responses.end(), core::Usage{},
      [](core::Usage sum, const core::ChatResponse& response) { return add_usage(sum, response.usage); });
  core::ChatResponse result = std::move(responses[chosen_idx]);
  result.usage = usage;
  return result;
}

// A null voter selects the default vote, and zero samples are raised to one so that an invoke has
// an outcome to choose from.
SelfConsistencyChatModel::SelfConsistencyChatModel(std::shared_ptr<core::ChatModel> inner, std::size_t samples,
                                                   float temperature, std::shared_ptr<const VoteFn> voter)
    : inner_(std::move(inner)),
      voter_(voter ? std::move(voter) : std::make_shared<const VoteFn>(normalize_vote_text)),
      samples_(samples == 0 ? 1 : samples),
      temperature_(temperature) {}

core::ChatResponse SelfConsistencyChatModel::do_invoke(std::vector<core::Message> messages,
                                                       const core::ChatOptions& options) {
  core::ChatOptions sampled = options;
  // The configured temperature replaces whatever the caller's options carried, for every sample.
  sampled.temperature = temperature_;
  std::vector<runtime::Outcome<core::ChatResponse>> outcomes;
  if (samples_ == 1) {
    // One sample runs on the caller's thread (no task, no hand-off); its
    // failure would be the one returned anyway.
    outcomes.push_back(runtime::Outcome<core::ChatResponse>::success(inner_->invoke(std::move(messages), sampled)));
  } else {
    // All samples at once; each task's call takes its own copy of the
    // messages. The outcomes come back in sample order.
    std::vector<std::size_t> sample_ids(samples_);
    // The ids only set how many calls are made; the callable ignores their values.
    std::iota(sample_ids.begin(), sample_ids.end(), 0);
    outcomes = runtime::map_concurrent(sample_ids, samples_, [&, inner = inner_](std::size_t) {
      return inner->invoke(messages, sampled);
    });
  }
  return choose_sample(std::move(outcomes), *voter_);
}

std::unique_ptr<core::ChatEventStream> SelfConsistencyChatModel::do_stream(std::vector<core::Message> messages,
                                                                           const core::ChatOptions& options) {
  // The caller's options go through unchanged, so the sampling temperature does not apply to
  // streams.
  return inner_->stream(std::move(messages), options);
}

}  // namespace tarnwick::resilience
