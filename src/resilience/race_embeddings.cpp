// The embeddings' race (the chat model's is in race.cpp).
#include "tarnwick/resilience/race.hpp"

#include <string>
#include <utility>

#include "identity.hpp"
#include "inner_list.hpp"
#include "race_tasks.hpp"

namespace tarnwick::resilience {

std::string RaceEmbeddings::cache_identity() const { return identity_of_all("race", inners_); }

RaceEmbeddings::RaceEmbeddings(std::vector<std::shared_ptr<core::Embeddings>> inners) : inners_(std::move(inners)) {
  // This must come first: the dimension check reads the front element, which an empty list lacks.
  // Both work on inners_, since the parameter has already been moved from.
  require_inners(inners_, "RaceEmbeddings: need at least one inner provider");
  // Widths of 768, 768 and 1024 stop construction, naming inner #2 with 1024 against 768.
  dimensions_ = require_same_dimensions(
      inners_,
      "RaceEmbeddings: inner #{} has dim {} but inner #0 has dim {} \u2014 race semantics + dim mismatch would "
      "silently corrupt the vector index");
  label_ = embeddings_label("race", inners_);
}

core::Embedding RaceEmbeddings::do_embed_query(std::string_view text) {
  // A lone inner runs on the caller's thread, and its exception arrives without the race's
  // heading.
  if (inners_.size() == 1) return inners_.front()->embed_query(text);
  return detail::race<core::Embedding>(inners_.size(), "RaceEmbeddings.embed_query", [&](std::size_t inner_idx) {
    // Each task owns its text and a share of its inner, because a losing task can outlive this
    // call and the caller's view.
    return [inner = inners_[inner_idx], text_copy = std::string(text)] { return inner->embed_query(text_copy); };
  });
}

std::vector<core::Embedding> RaceEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  if (inners_.size() == 1) return inners_.front()->embed_documents(texts);
  return detail::race<std::vector<core::Embedding>>(
      inners_.size(), "RaceEmbeddings.embed_documents", [&](std::size_t inner_idx) {
        return [inner = inners_[inner_idx], texts_copy = std::vector<std::string>(texts.begin(), texts.end())] {
          return inner->embed_documents(texts_copy);
        };
      });
}

}  // namespace tarnwick::resilience
