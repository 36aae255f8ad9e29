// HydeRetriever: retrieval by hypothetical document. A chat model first
// writes a short passage that would answer the question; the base retriever
// is searched with that passage, whose wording is closer to the documents'
// own than a bare question, and optionally with the question too, the two
// lists merged without duplicates and ordered by score.
//
// Thread safety: immutable after construction; any number of concurrent
// calls (the base and the model must allow them, as their contracts say).
// Failures of the model and of the base pass unchanged.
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

// The instruction used when the caller gives none (373 bytes: an en dash in
// "2–4", an em dash after "entry").
inline constexpr std::string_view kHydeSystemPrompt =
    "You are a concise subject-matter assistant. Given a user question, write a short passage (2\u20134 sentences) "
    "that would directly answer it. Write in the style of an encyclopedia entry \u2014 declarative sentences, "
    "domain-specific vocabulary, no hedging. Do NOT preface with 'Sure' or 'Here is an answer'. Do NOT include "
    "the question. Output ONLY the hypothetical answer passage.";

class HydeRetriever final : public Retriever {
 public:
  // `system_prompt` is sent as given, even empty.
  HydeRetriever(std::shared_ptr<Retriever> base, std::shared_ptr<core::ChatModel> llm, bool include_original,
                std::string system_prompt);

  // The passage: one model call (the system prompt, then "Question: {query}";
  // temperature 0, at most 256 tokens), its reply text trimmed of White_Space.
  // May be empty. Throws the model's error unchanged.
  std::string generate_hypothetical(std::string_view query);

 private:
  // The passage's k hits, then (include_original) the query's k hits; a
  // document whose key (id, else content) came earlier is dropped; the rest
  // sorted by score, highest first (no score counts as 0, NaN goes last,
  // ties keep their order), cut to k. Documents are returned as the base
  // gave them.
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override;
  // The base retriever's scores, ranked the way it says they read.
  bool do_scores_are_distances() const noexcept override { return base_->scores_are_distances(); }

  const std::shared_ptr<Retriever> base_;
  const std::shared_ptr<core::ChatModel> llm_;
  const bool include_original_;
  const std::string system_prompt_;
};

}  // namespace tarnwick::retrieval
