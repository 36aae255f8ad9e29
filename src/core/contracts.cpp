// The public entries of the contracts that models and tools implement (chat
// model, embeddings, reranker, tool): each runs the implementation's do_
// member under contract_call, which refuses a cancelled token and turns
// anything but the core error into it. Beside them, the values those
// contracts share and the typed tool, a Tool over record specs.
#include "tarnwick/core/model.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/contract_call.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/nearest_float.hpp"
#include "tarnwick/core/reranker.hpp"
#include "tarnwick/core/tool.hpp"
#include "tarnwick/core/typed_tool.hpp"

namespace tarnwick::core {

// The names are fixed here and do not depend on the enumerators' numbers; a value outside the
// enumeration reads as "Other".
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

// Writes a JSON array with the label first: label "w" over identities a and b gives ["w","a","b"].
// Each identity is escaped as a string, so a nested identity stays one element and different lists
// cannot run together into the same text.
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

// Gives failures as values instead of exceptions: alternative 0 holds an event and alternative 1
// the error. An empty optional still means the end of the stream, so the two cannot be confused.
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
  // The messages are moved inside the call, so the body can be run only once with its input
  // intact.
  return contract_call([&] { return do_invoke(std::move(messages), options); });
}

// Only opening the stream is covered here. Failures while reading it pass through
// ChatEventStream::next, which has its own contract_call.
std::unique_ptr<ChatEventStream> ChatModel::stream(std::vector<Message> messages, const ChatOptions& options) {
  return contract_call([&] { return do_stream(std::move(messages), options); });
}

// Runs the conversations one after another and answers in the same order. The first failure ends
// the batch, and the responses gathered before it are lost to the caller.
std::vector<ChatResponse> ChatModel::batch(std::vector<std::vector<Message>> conversations,
                                           const ChatOptions& options) {
  std::vector<ChatResponse> responses;
  responses.reserve(conversations.size());
  for (std::vector<Message>& conversation : conversations) {
    responses.push_back(invoke(std::move(conversation), options));
  }
  return responses;
}

float embedding_value(double value, std::string_view context) {
  const float narrowed = nearest_float(value);
  // Tested after narrowing, because a finite double can still be too large: 1e39 is an ordinary
  // double but lies beyond the largest float, about 3.4e38.
  if (std::isfinite(narrowed)) return narrowed;
  throw Error::provider(fmt::format("{}: value {} is beyond the range of a 32-bit float", context, value));
}

Embedding Embeddings::embed_query(std::string_view text) {
  return contract_call([&] { return do_embed_query(text); });
}

std::vector<Embedding> Embeddings::embed_documents(std::span<const std::string> texts) {
  return contract_call([&] { return do_embed_documents(texts); });
}

std::vector<Document> Reranker::rerank(std::string_view query, std::vector<Document> docs, std::size_t top_k) {
  return contract_call([&] { return do_rerank(query, std::move(docs), top_k); });
}

Json Tool::run(Json arguments) {
  return contract_call([&] { return do_run(std::move(arguments)); });
}

HeldResult Tool::run_held(Json arguments) {
  return contract_call([&] { return do_run_held(std::move(arguments)); });
}

// Wraps the plain result and leaves the second member empty. It calls do_run and not run, since
// run_held has already entered contract_call.
HeldResult Tool::do_run_held(Json arguments) { return HeldResult{do_run(std::move(arguments)), {}}; }

TypedTool::TypedTool(ToolSchema schema, RecordSpec arguments, RecordSpec result, Function function)
    : schema_(std::move(schema)), arguments_(arguments), result_(result), function_(std::move(function)) {}

Json TypedTool::do_run(Json arguments) {
  std::vector<FieldValue> decoded;
  try {
    // Only the decoding is inside the try, so a JsonError from the function or from writing its
    // result is not mistaken for bad arguments.
    decoded = read_record_fields(arguments, arguments_);
  } catch (const JsonError& error) {
    throw Error::invalid_input(fmt::format("tool `{}` args: {}", schema_.name, error.what()));
  }
  return write_record_fields(result_, function_(std::move(decoded)));
}

}  // namespace tarnwick::core
