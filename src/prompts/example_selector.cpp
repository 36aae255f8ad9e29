// Example selectors: greedy selection under a token budget, and cosine
// similarity over embeddings computed once per pool.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/prompts/prompts.hpp"
#include "tarnwick/vectors/cosine.hpp"

namespace tarnwick::prompts {

using core::Json;

// Picks examples from a pool, either in pool order while a token budget lasts or by how close
// their embeddings lie to that of a query. The budget path prices an entry through the selector's
// counter; the estimate here takes four bytes as one token and rounds down, so 11 bytes count as
// 2. The similarity path embeds one key text per entry on first use, keeps the vectors behind a
// shared lock, and finds entries again by index, so vectors and pool must keep the same order.
std::uint64_t default_token_count(std::string_view text) { return text.size() / 4; }

std::uint64_t LengthBasedExampleSelector::example_cost(const Json& entry) const {
  std::string text;
  if (entry.is_object()) {
    for (const std::string& field : fields) {
      const auto found = entry.find(field);
      // A missing or non-string field adds nothing to the cost and is no error.
      if (found == entry.end() || !found->is_string()) continue;
      if (!text.empty()) text += ' ';
      text += found->get_ref<const std::string&>();
    }
  }
  return counter(text);
}

std::vector<core::BoxedJson> LengthBasedExampleSelector::select_with_budget(std::uint64_t budget) const {
  std::vector<core::BoxedJson> chosen;
  std::uint64_t total = 0;
  for (const core::BoxedJson& entry : pool) {
    const std::uint64_t cost = example_cost(*entry);
    // The sum saturates, because a wrapped total would look small and let an oversized entry in.
    total = cost > UINT64_MAX - total ? UINT64_MAX : total + cost;
    // Selection stops at the first entry that does not fit: costs 5, 9, 2 under a budget of 8 give
    // just the first.
    if (total > budget) break;
    chosen.push_back(entry);
  }
  return chosen;
}

SemanticSimilarityExampleSelector::SemanticSimilarityExampleSelector(std::vector<core::BoxedJson> pool,
                                                                     std::string key_field,
                                                                     std::shared_ptr<core::Embeddings> embeddings)
    : pool_(std::move(pool)), key_field_(std::move(key_field)), embeddings_(std::move(embeddings)) {}

std::vector<std::string> SemanticSimilarityExampleSelector::key_texts() const {
  std::vector<std::string> texts;
  texts.reserve(pool_.size());
  for (std::size_t index = 0; index < pool_.size(); ++index) {
    const Json& entry = *pool_[index];
    const auto found = entry.is_object() ? entry.find(key_field_) : entry.end();
    if (!entry.is_object() || found == entry.end()) {
      throw core::Error::invalid_input(
          fmt::format("example {} missing field `{}` (key_field for selector)", index, key_field_));
    }
    if (!found->is_string()) {
      throw core::Error::invalid_input(fmt::format("example {} field `{}` is not a string", index, key_field_));
    }
    texts.push_back(found->get<std::string>());
  }
  return texts;
}

void SemanticSimilarityExampleSelector::warmup() {
  {
    std::shared_lock lock(*cache_lock_);
    // The lock is released before embedding, so threads racing here may each embed the pool; the
    // last result stays.
    if (cache_) return;
  }
  const std::vector<std::string> texts = key_texts();
  if (texts.empty()) {
    std::unique_lock lock(*cache_lock_);
    // An engaged but empty cache marks the pool as done without calling the provider.
    cache_.emplace();
    return;
  }
  std::vector<core::Embedding> vectors = embeddings_->embed_documents(texts);
  // Later lookups pair vectors and entries by index, so a differing count must fail here.
  if (vectors.size() != pool_.size()) {
    throw core::Error::other(
        fmt::format("embeddings provider returned {} vectors for {} pool entries", vectors.size(), pool_.size()));
  }
  std::unique_lock lock(*cache_lock_);
  cache_ = std::move(vectors);
}

std::vector<core::BoxedJson> SemanticSimilarityExampleSelector::select(std::string_view query, std::uint64_t k) {
  if (k == 0 || pool_.empty()) return {};
  bool is_cached = false;
  {
    std::shared_lock lock(*cache_lock_);
    is_cached = cache_.has_value();
  }
  if (!is_cached) warmup();
  const core::Embedding query_vector = embeddings_->embed_query(query);
  std::vector<std::pair<std::size_t, float>> scored;
  std::shared_lock lock(*cache_lock_);
  scored.reserve(cache_->size());
  for (std::size_t index = 0; index < cache_->size(); ++index) {
    scored.emplace_back(index, vectors::cosine_similarity(query_vector, (*cache_)[index]));
  }
  // The sort is stable, so equal scores keep pool order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(k, pool_.size()));
  std::vector<core::BoxedJson> chosen;
  chosen.reserve(count);
  for (std::size_t index = 0; index < count && index < scored.size(); ++index) chosen.push_back(pool_[scored[index].first]);
  return chosen;
}

}  // namespace tarnwick::prompts
