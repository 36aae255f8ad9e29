/*
 * Makes each chat or embedding call take one token from the decorator's own bucket before it
 * reaches the inner model. The constructors hand rate and burst to that bucket, and every call
 * then blocks in acquire until its turn comes, so calls sharing one decorator share one limit.
 */
#include "tarnwick/resilience/rate_limit.hpp"

namespace tarnwick::resilience {

RateLimitedChatModel::RateLimitedChatModel(std::shared_ptr<core::ChatModel> inner, std::uint32_t requests_per_minute,
                                           std::optional<std::uint32_t> burst)
    : inner_(std::move(inner)), bucket_(requests_per_minute, burst) {}

core::ChatResponse RateLimitedChatModel::do_invoke(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) {
  bucket_.acquire();
  return inner_->invoke(std::move(messages), options);
}

std::unique_ptr<core::ChatEventStream> RateLimitedChatModel::do_stream(std::vector<core::Message> messages,
                                                                       const core::ChatOptions& options) {
  // The token pays for opening the stream; reading its events afterwards spends nothing more here.
  bucket_.acquire();
  return inner_->stream(std::move(messages), options);
}

RateLimitedEmbeddings::RateLimitedEmbeddings(std::shared_ptr<core::Embeddings> inner,
                                             std::uint32_t requests_per_minute, std::optional<std::uint32_t> burst)
    : inner_(std::move(inner)), bucket_(requests_per_minute, burst) {}

core::Embedding RateLimitedEmbeddings::do_embed_query(std::string_view text) {
  bucket_.acquire();
  return inner_->embed_query(text);
}

std::vector<core::Embedding> RateLimitedEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  // One token covers the whole batch, however many texts it holds: the limit counts requests, not
  // documents.
  bucket_.acquire();
  return inner_->embed_documents(texts);
}

}  // namespace tarnwick::resilience
