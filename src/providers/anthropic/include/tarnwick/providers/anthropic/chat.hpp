// AnthropicChat: the chat model over the Anthropic Messages API.
//
// An AnthropicChat is immutable after construction and shared by reference:
// any number of threads may invoke and stream it at once. Every call sends one
// POST to "{base_url}/messages" with the headers "x-api-key" and
// "anthropic-version", after calling the request hook with the model and the
// body (the JSON chat frame, providers/common/json_chat.hpp). Failures are
// core::Error values as the provider transport maps them.
//
// Structured output: a response format of type "json_schema" becomes a tool
// the model is made to call ("tarnwick__submit_response"); invoke unwraps its
// input into the reply text, a stream delivers it as an ordinary tool call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/json_chat.hpp"

namespace tarnwick::providers::anthropic {

// The name of the tool that carries a structured reply.
inline constexpr std::string_view kSubmitResponseTool = "tarnwick__submit_response";

struct AnthropicChatConfig {
  std::string api_key;  // sent as "x-api-key"
  std::string model;
  // Prefix of every request URL, with the version path ("https://api.anthropic.com/v1");
  // "/messages" is appended as is, so a trailing slash gives a double slash.
  std::string base_url;
  std::string anthropic_version = "2023-06-01";  // sent as "anthropic-version"
  std::uint32_t max_tokens = 4096;               // "max_tokens" when a call's options give none
  std::optional<std::uint32_t> thinking_budget;  // turns extended thinking on with this budget
  std::chrono::milliseconds timeout{120'000};    // total time of one exchange, streams included
  std::shared_ptr<const common::OnRequestHook> on_request;  // none when null
};

class AnthropicChat final : public common::JsonChatModel {
 public:
  // Builds the HTTP client; makes no request. Throws core::Error
  // "http build: {}" when the client cannot be built.
  explicit AnthropicChat(AnthropicChatConfig config);

  std::string_view name() const override { return config_.model; }
  const AnthropicChatConfig& config() const { return config_; }

  // The request body for `messages` and `options`, with "stream" set to
  // `stream`. Cannot fail.
  core::Json build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                           bool stream) const;

  // The ChatResponse of a whole Messages reply, reported with `model`.
  // Throws core::Error "missing content blocks".
  static core::ChatResponse parse_reply(const core::Json& reply, std::string_view model);

 private:
  AnthropicChatConfig config_;
};

}  // namespace tarnwick::providers::anthropic
