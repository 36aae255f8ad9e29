#include "tarnwick/resilience/timeout.hpp"

#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::resilience {
namespace {

// Runs `call` under a deadline `timeout` from now (saturated: a deadline
// beyond the clock's range never passes). Whatever the call finished with is
// returned or rethrown as it came, except the failure its own deadline caused,
// which is the timeout whatever the inner made of it (a cancellation).
template <typename Call>
auto under_deadline(Duration timeout, Call&& call) -> decltype(call()) {
  runtime::CancelScope scope(runtime::Deadline::after(timeout));
  try {
    return call();
  } catch (const core::Error& error) {
    const bool is_expired = scope.token().reason() == runtime::CancelReason::kDeadlineExceeded;
    if (is_expired && error.kind() == core::ErrorKind::kCancelled) throw core::Error::timeout();
    throw;
  }
}

}  // namespace

TimeoutChatModel::TimeoutChatModel(std::shared_ptr<core::ChatModel> inner, Duration timeout)
    : inner_(std::move(inner)), timeout_(timeout) {}

core::ChatResponse TimeoutChatModel::do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) {
  return under_deadline(timeout_, [&] { return inner_->invoke(std::move(messages), options); });
}

std::unique_ptr<core::ChatEventStream> TimeoutChatModel::do_stream(std::vector<core::Message> messages,
                                                                   const core::ChatOptions& options) {
  return inner_->stream(std::move(messages), options);
}

TimeoutEmbeddings::TimeoutEmbeddings(std::shared_ptr<core::Embeddings> inner, Duration timeout)
    : inner_(std::move(inner)), timeout_(timeout) {}

core::Embedding TimeoutEmbeddings::do_embed_query(std::string_view text) {
  return under_deadline(timeout_, [&] { return inner_->embed_query(text); });
}

std::vector<core::Embedding> TimeoutEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  return under_deadline(timeout_, [&] { return inner_->embed_documents(texts); });
}

}  // namespace tarnwick::resilience
