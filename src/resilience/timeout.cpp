/*
 * Runs the inner model's invoke and embedding calls under a fixed time limit through
 * call_with_deadline. Each callable owns its inputs and a share of the inner model, so it relies
 * on neither the caller's buffers nor this object. Streams are forwarded without a deadline.
 */
#include "tarnwick/resilience/timeout.hpp"

#include <utility>

#include "tarnwick/resilience/deadline_call.hpp"

namespace tarnwick::resilience {

TimeoutChatModel::TimeoutChatModel(std::shared_ptr<core::ChatModel> inner, Duration timeout)
    : inner_(std::move(inner)), timeout_(timeout) {}

core::ChatResponse TimeoutChatModel::do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) {
  // Mutable because the call moves the captured messages out, which makes this callable good for
  // one run only.
  return call_with_deadline(timeout_, [inner = inner_, messages = std::move(messages), options]() mutable {
    return inner->invoke(std::move(messages), options);
  });
}

std::unique_ptr<core::ChatEventStream> TimeoutChatModel::do_stream(std::vector<core::Message> messages,
                                                                   const core::ChatOptions& options) {
  return inner_->stream(std::move(messages), options);
}

TimeoutEmbeddings::TimeoutEmbeddings(std::shared_ptr<core::Embeddings> inner, Duration timeout)
    : inner_(std::move(inner)), timeout_(timeout) {}

core::Embedding TimeoutEmbeddings::do_embed_query(std::string_view text) {
  // The view is copied into a string, since the callable must not depend on the caller's text.
  return call_with_deadline(timeout_, [inner = inner_, text = std::string(text)] { return inner->embed_query(text); });
}

std::vector<core::Embedding> TimeoutEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  return call_with_deadline(timeout_, [inner = inner_, texts = std::vector<std::string>(texts.begin(), texts.end())] {
    return inner->embed_documents(texts);
  });
}

}  // namespace tarnwick::resilience
