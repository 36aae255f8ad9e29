// OpenAIChat: the chat model over the OpenAI chat-completions API, and through
// its base URL over every server that speaks the same protocol.
//
// An OpenAIChat is immutable after construction and shared by reference: any
// number of threads may invoke and stream it at once. Every call sends one
// POST to "{base_url}/chat/completions" with "Authorization: Bearer {api_key}"
// (and "OpenAI-Organization" when configured), after calling the request hook
// with the model identifier and the body. Failures are core::Error values as
// the provider transport maps them (providers/common/json_chat.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/json_chat.hpp"

namespace tarnwick::providers::openai {

struct OpenAIChatConfig {
  std::string api_key;
  // Prefix of every request URL, with the version path ("https://api.openai.com/v1");
  // the path is appended as is, so a trailing slash gives a double slash.
  std::string base_url;
  std::string model;
  std::optional<std::string> organization;      // sent as "OpenAI-Organization" when set
  std::chrono::milliseconds timeout{120'000};   // total time of one exchange, streams included
  std::shared_ptr<const common::OnRequestHook> on_request;  // none when null
};

class OpenAIChat final : public common::JsonChatModel {
 public:
  // Builds the HTTP client; makes no request. Throws core::Error
  // "http build: {}" when the client cannot be built.
  explicit OpenAIChat(OpenAIChatConfig config);

  std::string_view name() const override { return config_.model; }
  const OpenAIChatConfig& config() const { return config_; }

  // The request body for `messages` and `options`, with "stream" set to
  // `stream`. Cannot fail.
  core::Json build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                           bool stream) const;

  // The same body as JSON text, written straight from `messages` and
  // `options`: the bytes of core::to_json_text(build_request(...)), without
  // the tree. Cannot fail.
  std::string write_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                            bool stream) const;

  // One element of a reply's "tool_calls" array as a ToolCall, or nullopt when
  // it lacks a string "id" or a "function" with string "name" and "arguments".
  // Argument text that is not JSON gives null arguments.
  static std::optional<core::ToolCall> parse_tool_call(const core::Json& element);

  // The ChatResponse of a whole chat-completion reply; `model` is reported as
  // the response's model. Throws core::Error "missing choices" or
  // "missing message".
  static core::ChatResponse parse_reply(const core::Json& reply, std::string_view model);

  // parse_reply on the JSON text of a reply, read straight into the response
  // without a tree: the same response, and the same failures. Throws
  // core::JsonError where core::parse_json(body) would (the whole text is
  // read before anything else is judged), then core::Error as parse_reply.
  static core::ChatResponse read_reply(std::string_view body, std::string_view model);

 private:
  OpenAIChatConfig config_;
  std::string model_text_;  // the model as a JSON string, quotes and escapes included
};

}  // namespace tarnwick::providers::openai
