// MultiQueryRetriever: recall for questions worded unlike the documents. A
// chat model rewrites the query into several phrasings, one per line; the
// base retriever is searched with each (and by default with the query
// itself) at the same time, and the lists are merged without duplicates in
// the order the searches finish.
//
// A reply is hostile input: however many lines it has, a retrieval searches
// at most kPhrasingsPerVariation x num_variations phrasings (plus the query)
// and runs at most kBranchesInFlight searches at once. Phrasings beyond the
// cap, and a model failure that the retrieval gets over, are reported as
// warning events (target "tarnwick_retrieval::multi_query").
//
// Thread safety: immutable after construction; any number of concurrent
// calls (the base and the model must allow them).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/retrieval/retriever.hpp"

namespace tarnwick::core {
class ChatModel;
}  // namespace tarnwick::core

namespace tarnwick::retrieval {

// The instruction used when the caller gives none; its "N" is a letter,
// nothing is put in its place.
inline constexpr std::string_view kMultiQuerySystemPrompt =
    "You are an assistant that rewrites a search query into N alternative phrasings. Output ONE phrasing per "
    "line, no numbering, no commentary, no blank lines. The phrasings should preserve the user's intent but use "
    "different words and sentence structure to maximize the chance of matching documents that use varied "
    "vocabulary.";

// The phrasings of a model's reply, in line order: each line (split at line
// feeds, a carriage return before one dropped) trimmed of White_Space; one
// list marker "- ", "* " or "• " removed, then a number followed by ". " or
// ") ", each removal followed by a trim; lines left empty skipped, and lines
// equal byte for byte to an earlier phrasing. Never cut, never fails.
std::vector<std::string> parse_query_variants(std::string_view reply);

class MultiQueryRetriever final : public Retriever {
 public:
  static constexpr std::size_t kBranchesInFlight = 8;
  static constexpr std::size_t kPhrasingsPerVariation = 4;

  // `num_variations` of 0 asks for 1. `system_prompt` is sent as given, even
  // empty.
  MultiQueryRetriever(std::shared_ptr<Retriever> base, std::shared_ptr<core::ChatModel> llm,
                      std::size_t num_variations, bool include_original, std::string system_prompt);

  std::size_t num_variations() const noexcept { return num_variations_; }

  // One model call (temperature 0, at most 512 tokens) asking for
  // num_variations phrasings; the reply through parse_query_variants, uncut
  // and without the query. Throws Other "multi_query llm: {model error}".
  std::vector<std::string> generate_queries(std::string_view query);

 private:
  // A model failure counts as a reply without phrasings. The query goes
  // first (include_original, its repeats removed) or stands alone when no
  // phrasing is left. Each list is taken as its search finishes, documents
  // in their order, a key (id, else content digest) seen before dropped; the
  // result is cut to k. Throws Other "multi_query: all {} branches failed
  // (first: {})" only when nothing was collected and a search failed.
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override;

  // The searches to run: the query and the phrasings, within the cap.
  std::vector<std::string> branch_queries(std::string_view query, std::vector<std::string> phrasings) const;

  const std::shared_ptr<Retriever> base_;
  const std::shared_ptr<core::ChatModel> llm_;
  const std::size_t num_variations_;
  const bool include_original_;
  const std::string system_prompt_;
};

}  // namespace tarnwick::retrieval
