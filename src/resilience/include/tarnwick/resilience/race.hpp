// Race decorators: send the same call to several chat models (embedders) at
// the same instant and answer with whichever succeeds first. The others are
// cancelled at once: their waits wake and their HTTP requests are aborted,
// connections closed. The race does not wait for them: an inner whose work
// no token can stop (a Python callable) finishes in the background and its
// result is dropped.
// Only when every inner failed does the race fail, with core::Error::other
// listing every inner's failure in the order the failures arrived:
//
//   RaceChatModel: all 2 inners failed:
//     - provider error: 503 Service Unavailable: busy
//     - request timed out
//
// A race of one inner calls it directly. The chat race passes a time-out on
// as it came and lists any other failure as above ("all 1 inners failed");
// the embeddings race passes every failure on unchanged.
// Streams are not raced: they are inner #0's.
//
// Thread safety: immutable after construction; each call owns its tasks (one
// per inner, on the shared runtime) and its copies of the input.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::resilience {

class RaceChatModel final : public core::ChatModel {
 public:
  // REQUIRES: inners is not empty (throws std::invalid_argument
  // "RaceChatModel: need at least one inner model").
  explicit RaceChatModel(std::vector<std::shared_ptr<core::ChatModel>> inners);

  // "race", whatever the inners are.
  std::string_view name() const override { return "race"; }
  std::string cache_identity() const override;
  const std::vector<std::shared_ptr<core::ChatModel>>& inners() const noexcept { return inners_; }

 private:
  // Each inner's task gets its own copy of the messages and the options.
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  // Inner #0's stream with the caller's input; the others are not called.
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  std::vector<std::shared_ptr<core::ChatModel>> inners_;
};

class RaceEmbeddings final : public core::Embeddings {
 public:
  // REQUIRES (each throws std::invalid_argument with its text): inners is not
  // empty ("RaceEmbeddings: need at least one inner provider"), and every
  // inner has inner #0's dimensions ("RaceEmbeddings: inner #{} has dim {}
  // but inner #0 has dim {} — ..."). The label is "race(" + the inners'
  // names joined with ", " + ")".
  explicit RaceEmbeddings(std::vector<std::shared_ptr<core::Embeddings>> inners);

  std::string_view name() const override { return label_; }
  std::string cache_identity() const override;
  std::size_t dimensions() const override { return dimensions_; }
  const std::vector<std::shared_ptr<core::Embeddings>>& inners() const noexcept { return inners_; }

 private:
  // Each task gets its own copy of the text (the texts); the winner's vectors
  // are returned as they came, their width unchecked.
  core::Embedding do_embed_query(std::string_view text) override;
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;

  std::vector<std::shared_ptr<core::Embeddings>> inners_;
  std::string label_;
  std::size_t dimensions_;
};

}  // namespace tarnwick::resilience
