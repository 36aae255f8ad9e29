// Timeout decorators: a deadline on each call of the wrapped chat model or
// embedder. The inner call runs on the calling thread under a child of the
// caller's cancel token that expires at the deadline, so when it passes the
// inner call itself is stopped (its waits wake, an HTTP request in flight is
// aborted and its connection closed) and the caller gets "request timed out"
// (core::Error::timeout()). A result the inner call finished with stands,
// failures included. Streams have no deadline.
//
// Thread safety: immutable after construction; calls share nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/resilience/duration.hpp"

namespace tarnwick::resilience {

class TimeoutChatModel final : public core::ChatModel {
 public:
  // Any duration is accepted; zero fails every invoke with the timeout.
  TimeoutChatModel(std::shared_ptr<core::ChatModel> inner, Duration timeout);

  std::string_view name() const override { return inner_->name(); }
  Duration timeout() const noexcept { return timeout_; }

 private:
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  // The inner stream, unchanged and without a deadline.
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  std::shared_ptr<core::ChatModel> inner_;
  Duration timeout_;
};

class TimeoutEmbeddings final : public core::Embeddings {
 public:
  TimeoutEmbeddings(std::shared_ptr<core::Embeddings> inner, Duration timeout);

  std::string_view name() const override { return inner_->name(); }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  Duration timeout() const noexcept { return timeout_; }

 private:
  core::Embedding do_embed_query(std::string_view text) override;
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;

  std::shared_ptr<core::Embeddings> inner_;
  Duration timeout_;
};

}  // namespace tarnwick::resilience
