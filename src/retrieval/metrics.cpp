/*
 * Scores a ranked list of returned ids against a set of relevant ids, and supplies the prompt and
 * the reply reading for a model-judged faithfulness check. The three ranking measures look no
 * further than the first k positions and treat an id as either relevant or not. With no relevant
 * ids, recall and NDCG give 1.0 while reciprocal rank gives 0.0.
 */
#include "tarnwick/retrieval/metrics.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::retrieval {
namespace {

// The discount of the 0-based rank `position`.
double discount(std::size_t position) { return 1.0 / std::log2(static_cast<double>(position) + 2.0); }

std::size_t cut_off(const std::vector<std::string>& returned, std::size_t k) { return std::min(k, returned.size()); }

}  // namespace

double recall_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::size_t k) {
  if (relevant.empty()) return 1.0;
  const std::size_t looked_at = cut_off(returned, k);
  std::unordered_set<std::string_view> found;
  for (std::size_t position = 0; position < looked_at; ++position) {
    // The set counts a repeated id once: a, a, b against relevant a, c gives 1/2. Its views point
    // into `returned`, which outlives it.
    if (relevant.contains(returned[position])) found.insert(returned[position]);
  }
  return static_cast<double>(found.size()) / static_cast<double>(relevant.size());
}

double reciprocal_rank(const std::vector<std::string>& returned, const IdSet& relevant, std::size_t k) {
  if (k == 0 || relevant.empty()) return 0.0;
  const std::size_t looked_at = cut_off(returned, k);
  for (std::size_t position = 0; position < looked_at; ++position) {
    if (relevant.contains(returned[position])) return 1.0 / static_cast<double>(position + 1);
  }
  return 0.0;
}

double ndcg_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::size_t k) {
  // Either case would leave the ideal sum at 0 and the division below undefined.
  if (relevant.empty() || k == 0) return 1.0;
  double dcg = 0.0;
  const std::size_t looked_at = cut_off(returned, k);
  for (std::size_t position = 0; position < looked_at; ++position) {
    if (relevant.contains(returned[position])) dcg += discount(position);
  }
  double ideal = 0.0;
  // A perfect ranking can show at most k hits. With two relevant ids, k 3 and hits at positions 0
  // and 2, the result is (1 + 0.5) / (1 + 0.631), about 0.92.
  const std::size_t ideal_hits = std::min(k, relevant.size());
  for (std::size_t position = 0; position < ideal_hits; ++position) ideal += discount(position);
  return dcg / ideal;
}

double parse_binary_verdict(std::string_view reply) {
  const std::string_view trimmed = text::trim(reply);
  if (trimmed.empty()) return 0.0;
  if (trimmed.front() == '0') return 0.0;
  if (trimmed.front() == '1') return 1.0;
  // Only the first three characters count, so "Yes, supported" gives 1.0; a reply matching none of
  // the forms gives 0.0.
  return text::fold_ascii(trimmed.substr(0, 3)) == "yes" ? 1.0 : 0.0;
}

std::string faithfulness_prompt(const std::vector<std::string>& contexts, std::string_view answer) {
  std::string numbered;
  for (std::size_t position = 0; position < contexts.size(); ++position) {
    if (position > 0) numbered += "\n\n";
    numbered += fmt::format("[{}] {}", position + 1, contexts[position]);
  }
  return fmt::format(
      "CONTEXTS:\n{}\n\nANSWER:\n{}\n\nCriterion: every factual claim in the ANSWER is supported by the CONTEXTS. "
      "Reply 1 if supported, 0 if any claim is unsupported or contradicted.",
      numbered, answer);
}

}  // namespace tarnwick::retrieval
