// Fallback decorators: ordered failover across chat models (embedders). A
// call tries the inners one after another in the given order and stops at the
// first success. A failure moves on to the next inner only when it is
// transient (is_transient), or whatever it is with fall_through_on_all; the
// failure that ends the walk (the first terminal one, or the last inner's) is
// returned unchanged. Streams do not fail over: they are inner #0's.
//
// Thread safety: immutable after construction; within one call the inners
// are called strictly one after another. A caller that is cancelled stops the
// walk: no later inner is tried.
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

class FallbackChatModel final : public core::ChatModel {
 public:
  // REQUIRES: models is not empty (throws std::invalid_argument
  // "FallbackChatModel: chain must have at least one model").
  explicit FallbackChatModel(std::vector<std::shared_ptr<core::ChatModel>> models, bool fall_through_on_all = false);

  // "fallback", whatever the inners are.
  std::string_view name() const override { return "fallback"; }
  std::string cache_identity() const override;
  const std::vector<std::shared_ptr<core::ChatModel>>& models() const noexcept { return models_; }
  bool fall_through_on_all() const noexcept { return fall_through_on_all_; }

 private:
  // Each model gets a fresh copy of the messages and the caller's options.
  // Events: "fallback succeeded" (debug: primary_failed, fallback_idx),
  // "FallbackChatModel falling through" (debug: model_idx, error),
  // "FallbackChatModel exhausted or terminal" (warning: model_idx, error).
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  // Model 0's stream with the caller's input; no failover, no event.
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  std::vector<std::shared_ptr<core::ChatModel>> models_;
  bool fall_through_on_all_;
};

class FallbackEmbeddings final : public core::Embeddings {
 public:
  // REQUIRES (each throws std::invalid_argument with its text): providers is
  // not empty ("FallbackEmbeddings: chain must have at least one provider"),
  // and every provider has provider 0's dimensions ("FallbackEmbeddings:
  // inner #{} has dim {} but inner #0 has dim {} — ..."). The label is
  // "fallback(" + the providers' names joined with ", " + ")".
  explicit FallbackEmbeddings(std::vector<std::shared_ptr<core::Embeddings>> providers,
                              bool fall_through_on_all = false);

  std::string_view name() const override { return name_; }
  std::string cache_identity() const override;
  std::size_t dimensions() const override { return dimensions_; }
  const std::vector<std::shared_ptr<core::Embeddings>>& providers() const noexcept { return providers_; }
  bool fall_through_on_all() const noexcept { return fall_through_on_all_; }

 private:
  // The caller's text goes to each provider as it is. Events:
  // "FallbackEmbeddings.embed_query recovered on backup" (debug: fallback_idx),
  // "FallbackEmbeddings.embed_query falling through" (debug: provider_idx, error),
  // "FallbackEmbeddings.embed_query exhausted or terminal" (warning: provider_idx, error).
  core::Embedding do_embed_query(std::string_view text) override;
  // Its only event: "FallbackEmbeddings.embed_documents recovered on backup"
  // (debug: fallback_idx, n_texts).
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;

  std::vector<std::shared_ptr<core::Embeddings>> providers_;
  std::string name_;
  std::size_t dimensions_;
  bool fall_through_on_all_;
};

}  // namespace tarnwick::resilience
