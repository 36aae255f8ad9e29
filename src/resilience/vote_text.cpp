// The default vote of the self-consistency model: answers that differ only
// in letter case and white space count as one.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/text/case_mapping.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/resilience/self_consistency.hpp"

namespace tarnwick::resilience {

std::string vote_key(std::string_view text) {
  const std::string lowered = text::to_lower(text);
  std::string key;
  key.reserve(lowered.size());
  bool pending_space = false;
  for (std::size_t at = 0; at < lowered.size();) {
    const auto [code_point, length] = text::decode_utf8_at(lowered, at);
    if (text::is_white_space(code_point)) {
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

std::optional<std::size_t> vote_by_key(std::span<const std::optional<std::string>> keys) {
  // Per key: its count and the first response that has it.
  struct Tally {
    std::size_t count = 0;
    std::size_t first_idx = 0;
  };
  std::map<std::string_view, Tally, std::less<>> tallies;
  std::optional<std::size_t> best_idx;
  std::size_t best_count = 0;
  for (std::size_t response_idx = 0; response_idx < keys.size(); ++response_idx) {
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

}  // namespace tarnwick::resilience
