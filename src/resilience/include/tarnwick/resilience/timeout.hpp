// Timeout decorators: a deadline on each call of the wrapped chat model or
// embedder. The inner call runs as a task of its own (with its own copy of
// the input) under a child of the caller's cancel token that expires at the
// deadline, and the caller waits for it no longer than that. When the
// deadline passes the caller gets "request timed out" (core::Error::timeout())
// at once; the inner call is stopped where it can be (its waits wake, an HTTP
// request in flight is aborted and its connection closed), and work that
// cannot be stopped (a Python callable, a request hook) finishes in the
// background with its result dropped. A result the inner call finished with
// stands, failures included. A zero timeout runs the inner call on the
// calling thread and ends it at its first wait: an inner that never waits
// (a cache hit, a Python callable) still returns its result. Streams have no
// deadline.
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
  // Any duration is accepted; zero ends every invoke that has to wait.
  TimeoutChatModel(std::shared_ptr<core::ChatModel> inner, Duration timeout);

  std::string_view name() const override { return inner_->name(); }
  std::string cache_identity() const override { return inner_->cache_identity(); }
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
  std::string cache_identity() const override { return inner_->cache_identity(); }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  Duration timeout() const noexcept { return timeout_; }

 private:
  core::Embedding do_embed_query(std::string_view text) override;
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;

  std::shared_ptr<core::Embeddings> inner_;
  Duration timeout_;
};

}  // namespace tarnwick::resilience
