/*
 * Ranks search hits by similarity plus a bonus that decays with the time since each document was
 * added or last returned. Adding documents stamps their ids in an access log; retrieving fetches
 * more hits than asked for, rescores them from the log, cuts to k and stamps the ones kept, so
 * documents in use stay fresh. The log is shared state guarded by log_mutex_, which is not held
 * during store or embedder calls. It can be exported and merged back in.
 */
#include "tarnwick/retrieval/time_weighted.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tarnwick::retrieval {

namespace {

constexpr double kMillisecondsPerHour = 3'600'000.0;

// The bonus is (1 - rate) to the power of the age in hours: at rate 0.01 a document untouched for
// 24 hours gets 0.99^24, about 0.79, and one accessed just now gets 1.
float recency_bonus(float decay_rate, std::int64_t now, std::int64_t last_access) {
  // A last access later than `now`, as after a clock set back, counts as age 0; a negative
  // exponent would lift the bonus above 1.
  const double hours = std::max(static_cast<double>(now - last_access) / kMillisecondsPerHour, 0.0);
  return std::pow(1.0f - decay_rate, static_cast<float>(hours));
}

// The store's score read as a similarity: higher is nearer either way.
float similarity_of(const core::Document& hit, bool scores_are_distances) {
  const float score = hit.score.value_or(0.0f);
  // Maps distance 0 to 1, distance 1 to 0.5 and distance 3 to 0.25, on a scale that can be added
  // to the bonus.
  return scores_are_distances ? 1.0f / (1.0f + score) : score;
}

}  // namespace

TimeWeightedRetriever::TimeWeightedRetriever(std::shared_ptr<core::Embeddings> embeddings,
                                             std::shared_ptr<VectorStore> store)
    : embeddings_(std::move(embeddings)), store_(std::move(store)), clock_(core::system_clock()) {}

TimeWeightedRetriever& TimeWeightedRetriever::with_decay_rate(float rate) {
  // The range keeps the base 1 - rate between 0 and 1; a negative base with a fractional number of
  // hours would make pow return NaN.
  decay_rate_ = std::isnan(rate) ? rate : std::clamp(rate, 0.0f, 1.0f);
  return *this;
}

TimeWeightedRetriever& TimeWeightedRetriever::with_over_fetch_factor(std::uint64_t factor) {
  // At least 1, because retrieve divides by the factor.
  over_fetch_factor_ = std::max<std::uint64_t>(factor, 1);
  return *this;
}

TimeWeightedRetriever& TimeWeightedRetriever::with_clock(std::shared_ptr<const core::Clock> clock) {
  clock_ = std::move(clock);
  return *this;
}

std::vector<std::string> TimeWeightedRetriever::add_documents(std::vector<core::Document> documents,
                                                              std::vector<core::Embedding> embeddings) {
  // The store goes first: if it throws, the log gains no entries for documents that were not
  // added.
  std::vector<std::string> ids = store_->add(std::move(documents), std::move(embeddings));
  const std::int64_t now = static_cast<std::int64_t>(clock_->now_ms());
  const std::lock_guard lock(log_mutex_);
  for (const std::string& id : ids) log_.insert_or_assign(id, now);
  return ids;
}

std::int64_t TimeWeightedRetriever::last_access(const std::string& id, std::int64_t now) const {
  const std::lock_guard lock(log_mutex_);
  const auto entry = log_.find(id);
  // An id the log does not know counts as accessed now and so gets the full bonus of 1.
  return entry == log_.end() ? now : entry->second;
}

std::vector<core::Document> TimeWeightedRetriever::retrieve(std::string_view query, std::size_t k) {
  const core::Embedding vector = embeddings_->embed_query(query);
  const std::size_t factor = static_cast<std::size_t>(over_fetch_factor_);
  // Dividing first detects an overflow before it happens; such a product is capped at the largest
  // size. Normally k = 5 with factor 4 fetches 20, which lets a hit outside the nearest 5 rise:
  // 0.70 + 0.90 beats 0.80 + 0.50.
  const std::size_t fetch =
      k > std::numeric_limits<std::size_t>::max() / factor ? std::numeric_limits<std::size_t>::max() : k * factor;
  std::vector<core::Document> hits = store_->similarity_search(vector, std::max(fetch, k));
  if (hits.empty()) return hits;
  const bool distances = store_->scores_are_distances();
  // One reading serves both the scoring and the stamps below, so all hits are aged against the
  // same moment.
  const std::int64_t now = static_cast<std::int64_t>(clock_->now_ms());
  for (core::Document& hit : hits) {
    const std::int64_t accessed = last_access(hit.id.value_or(std::string()), now);
    hit.score = similarity_of(hit, distances) + recency_bonus(decay_rate_, now, accessed);
  }
  // A NaN decay rate makes scores NaN; they rank last, in the store's order,
  // so that the comparison stays a strict weak order.
  const auto rank = [](const core::Document& hit) {
    return std::isnan(*hit.score) ? -std::numeric_limits<float>::infinity() : *hit.score;
  };
  std::stable_sort(hits.begin(), hits.end(),
                   [&](const core::Document& left, const core::Document& right) { return rank(left) > rank(right); });
  if (hits.size() > k) hits.resize(k);
  const std::lock_guard lock(log_mutex_);
  // Runs after the cut, so hits that were fetched but not returned keep their old times and go on
  // decaying.
  for (const core::Document& hit : hits) {
    if (hit.id) log_.insert_or_assign(*hit.id, now);
  }
  return hits;
}

void TimeWeightedRetriever::restore_log(const std::vector<AccessEntry>& entries) {
  const std::lock_guard lock(log_mutex_);
  // Merges into the log: an entry replaces the time of the same id, and ids not listed keep
  // theirs.
  for (const AccessEntry& entry : entries) log_.insert_or_assign(entry.id, entry.last_accessed_ms);
}

std::vector<AccessEntry> TimeWeightedRetriever::access_log() const {
  std::vector<AccessEntry> entries;
  const std::lock_guard lock(log_mutex_);
  entries.reserve(log_.size());
  for (const auto& [id, time] : log_) entries.push_back(AccessEntry{id, time});
  return entries;
}

}  // namespace tarnwick::retrieval
