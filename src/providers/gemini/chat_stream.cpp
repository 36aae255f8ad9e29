/*
 * Turns the events of one stream into text deltas while building up the final response. decode
 * parses an event's data and passes the chunk to decode_chunk, which emits text at once but keeps
 * the text, calls, finish reason and usage in the decoder as well. finish then assembles the
 * response from that state, so it belongs after the last event.
 */
#include "tarnwick/providers/gemini/chat_stream.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"
#include "wire.hpp"

namespace tarnwick::providers::gemini {
namespace {

using core::Json;
using common::json_member;
using common::json_string;

// "{status}: {message}" of the service's error object ("code" standing in for
// a missing status), or its JSON text when it names neither.
std::string describe_error(const Json& error) {
  const std::string* message = json_string(error, "message");
  std::string status;
  if (const std::string* named = json_string(error, "status")) {
    status = *named;
  } else if (const Json* code = json_member(error, "code"); code != nullptr && code->is_number_integer()) {
    // The code is used only when there is no status string and it is an integer: code 429 with the
    // message slow down reads "429: slow down".
    status = core::to_json_text(*code);
  }
  if (message == nullptr) return status.empty() ? core::to_json_text(error) : status;
  return status.empty() ? *message : status + ": " + *message;
}

}  // namespace

GeminiStreamDecoder::GeminiStreamDecoder(std::string model) : model_(std::move(model)) {}

void GeminiStreamDecoder::decode(std::string_view data, std::vector<core::ChatStreamEvent>& out) {
  if (std::optional<Json> chunk = common::parse_event_data(data)) decode_chunk(*chunk, out);
}

void GeminiStreamDecoder::decode_chunk(const Json& chunk, std::vector<core::ChatStreamEvent>& out) {
  // A null "error" counts as no error, and the chunk is decoded as usual. The check precedes all
  // other reading, so a failing chunk adds neither deltas nor state.
  if (const Json* error = json_member(chunk, "error"); error != nullptr && !error->is_null()) {
    throw core::Error::provider("gemini stream error: " + describe_error(*error));
  }
  const Json* candidates = common::json_array(chunk, "candidates");
  if (candidates != nullptr && !candidates->empty() && candidates->front().is_object()) {
    const Json& candidate = candidates->front();
    const Json* content = common::json_object(candidate, "content");
    if (const Json* parts = content != nullptr ? common::json_array(*content, "parts") : nullptr) {
      for (const Json& part : *parts) {
        if (!part.is_object()) continue;
        // An empty piece is dropped, so no delta without text is emitted.
        if (const std::string* piece = json_string(part, "text"); piece != nullptr && !piece->empty()) {
          text_ += *piece;
          out.emplace_back(core::ChatStreamEvent::Delta{*piece});
        }
        if (const Json* function_call = json_member(part, "functionCall")) {
          // Calls are numbered over the whole stream, not within a chunk, so calls from different
          // chunks get different ids.
          calls_.push_back(tool_call_from(*function_call, calls_.size()));
        }
      }
    }
    // The latest reason wins, and a chunk without one keeps what came before; if none ever
    // arrives, the initial kStop stands.
    if (const std::string* reason = json_string(candidate, "finishReason")) finish_reason_ = finish_reason_from(*reason);
  }
  // A metadata value that is not an object resets the counts.
  if (const Json* metadata = json_member(chunk, "usageMetadata")) usage_ = usage_from(*metadata);
}

// Call this once: it moves the gathered text and calls out of the decoder.
core::ChatResponse GeminiStreamDecoder::finish() {
  core::ChatResponse response;
  // Any gathered call decides the result, whatever reason the stream gave. calls_ must be tested
  // here, before the next line moves it away.
  response.finish_reason = calls_.empty() ? finish_reason_ : core::FinishReason::kToolCalls;
  response.message = common::assistant_message(std::move(text_), std::move(calls_));
  response.model = model_;
  response.usage = usage_;
  return response;
}

}  // namespace tarnwick::providers::gemini
