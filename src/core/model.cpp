/*
 * Passes the public calls on models and event streams to do_invoke, do_stream and do_next, each
 * run inside contract_call. batch goes through invoke and next_item through next, so they pass the
 * same wrapper. next_item hands an Error back as a value where next lets it through. The remaining
 * functions turn finish reasons and identities into text.
 */
#include "tarnwick/core/model.hpp"

#include <utility>

#include "tarnwick/core/contract_call.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::core {

std::string_view finish_reason_name(FinishReason reason) noexcept {
  switch (reason) {
    case FinishReason::kStop: return "Stop";
    case FinishReason::kLength: return "Length";
    case FinishReason::kToolCalls: return "ToolCalls";
    case FinishReason::kContentFilter: return "ContentFilter";
    case FinishReason::kOther: return "Other";
  }
  return "Other";
}

// Builds a JSON array of strings: label "a" around identity "b" gives ["a","b"]. An inner identity
// that is itself such an array is escaped into one string, so different nestings keep different
// results.
std::string wrapped_identity(std::string_view label, std::span<const std::string> inner_identities) {
  std::string out = "[";
  write_json_string(out, label);
  for (const std::string& identity : inner_identities) {
    out += ',';
    write_json_string(out, identity);
  }
  out += ']';
  return out;
}

std::optional<ChatStreamEvent> ChatEventStream::next() {
  return contract_call([this] { return do_next(); });
}

// Has three outcomes: nullopt at the end of the stream, index 0 for an event, index 1 for a caught
// Error. Other exception types pass through.
std::optional<ChatStreamItem> ChatEventStream::next_item() {
  try {
    std::optional<ChatStreamEvent> event = next();
    if (!event) return std::nullopt;
    return ChatStreamItem(std::in_place_index<0>, std::move(*event));
  } catch (const Error& error) {
    return ChatStreamItem(std::in_place_index<1>, error);
  }
}

ChatResponse ChatModel::invoke(std::vector<Message> messages, const ChatOptions& options) {
  return contract_call([&] { return do_invoke(std::move(messages), options); });
}

std::unique_ptr<ChatEventStream> ChatModel::stream(std::vector<Message> messages, const ChatOptions& options) {
  return contract_call([&] { return do_stream(std::move(messages), options); });
}

// Runs the conversations one after another, so responses keep their order. If one throws, the rest
// are not run and the responses so far are lost.
std::vector<ChatResponse> ChatModel::batch(std::vector<std::vector<Message>> conversations,
                                           const ChatOptions& options) {
  std::vector<ChatResponse> responses;
  responses.reserve(conversations.size());
  for (std::vector<Message>& conversation : conversations) {
    responses.push_back(invoke(std::move(conversation), options));
  }
  return responses;
}

}  // namespace tarnwick::core
