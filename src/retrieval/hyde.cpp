#include "tarnwick/retrieval/hyde.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <unordered_set>
#include <utility>

#include "dedup_key.hpp"
#include "model_step.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::retrieval {
namespace {

constexpr std::uint32_t kPassageTokens = 256;

// Nearest first: the highest similarity, or the smallest distance; a
// document without a score counts as 0. NaN ranks after every number, which
// keeps the order strict and weak (a NaN that compared equal to everything
// would not be) while NaNs keep their order among themselves, the sort being
// stable.
bool ranks_before(const core::Document& left, const core::Document& right, bool are_distances) {
  const float left_score = left.score.value_or(0.0f);
  const float right_score = right.score.value_or(0.0f);
  if (std::isnan(left_score)) return false;
  if (std::isnan(right_score)) return true;
  return are_distances ? left_score < right_score : left_score > right_score;
}

}  // namespace

HydeRetriever::HydeRetriever(std::shared_ptr<Retriever> base, std::shared_ptr<core::ChatModel> llm,
                             bool include_original, std::string system_prompt)
    : base_(std::move(base)),
      llm_(std::move(llm)),
      include_original_(include_original),
      system_prompt_(std::move(system_prompt)) {}

std::string HydeRetriever::generate_hypothetical(std::string_view query) {
  std::string user_text = "Question: ";
  user_text.append(query);
  const core::ChatResponse reply =
      llm_->invoke(model_step_messages(system_prompt_, std::move(user_text)), model_step_options(kPassageTokens));
  return std::string(text::trim(reply.message.text()));
}

std::vector<core::Document> HydeRetriever::do_retrieve(std::string_view query, std::size_t k) {
  const std::string passage = generate_hypothetical(query);
  std::vector<core::Document> candidates = base_->retrieve(passage, k);
  if (include_original_) {
    std::vector<core::Document> original_hits = base_->retrieve(query, k);
    candidates.insert(candidates.end(), std::make_move_iterator(original_hits.begin()),
                      std::make_move_iterator(original_hits.end()));
  }
  std::unordered_set<std::string> seen;
  std::vector<core::Document> kept;
  kept.reserve(candidates.size());
  for (core::Document& candidate : candidates) {
    if (seen.insert(id_or_content_key(candidate)).second) kept.push_back(std::move(candidate));
  }
  const bool are_distances = base_->scores_are_distances();
  std::stable_sort(kept.begin(), kept.end(), [are_distances](const core::Document& left, const core::Document& right) {
    return ranks_before(left, right, are_distances);
  });
  if (kept.size() > k) kept.resize(k);
  return kept;
}

}  // namespace tarnwick::retrieval
