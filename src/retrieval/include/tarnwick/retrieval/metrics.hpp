// The pure pieces of retrieval and generation evaluation: three ranking
// measures over the ids a retriever returned (recall at k, reciprocal rank,
// nDCG at k with binary gain), the reading of a judge model's yes-or-no
// reply, and the faithfulness question put to that judge.
//
// Ids match byte for byte (no trimming, no case folding); a returned
// document without an id is counted as the empty id. Only the first
// min(k, returned.size()) returned ids take part.
//
// Pure functions: no failure, no shared state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnwick::retrieval {

using IdSet = std::unordered_set<std::string>;

// The share of `relevant` found among the first k returned ids (a repeated
// id counts once); 1.0 when `relevant` is empty.
double recall_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::size_t k);

// 1 / (1-based position of the first relevant id among the first k); 0.0
// when there is none, when k is 0 or when `relevant` is empty.
double reciprocal_rank(const std::vector<std::string>& returned, const IdSet& relevant, std::size_t k);

// DCG / ideal DCG with binary gain and 1 / log2(position + 2) discounts.
// Every position of a relevant id counts, also a repeated one, so the value
// can exceed 1.0. 1.0 when `relevant` is empty or k is 0.
double ndcg_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::size_t k);

// A judge's reply as 0.0 or 1.0: trimmed of Unicode white space, then a
// leading "0" is 0.0, a leading "1" is 1.0, and otherwise a reply that
// begins with "yes" in any ASCII case is 1.0. Everything else is 0.0.
double parse_binary_verdict(std::string_view reply);

// The faithfulness question: the contexts numbered from 1 as "[n] text",
// a blank line between two, then the answer and the criterion.
std::string faithfulness_prompt(const std::vector<std::string>& contexts, std::string_view answer);

}  // namespace tarnwick::retrieval
