// OpenAIResponses: a chat model over the OpenAI Responses endpoint. Its
// instructions and previous response id are fixed at construction and sent
// with every request, so one object continues one server-side chain.
//
// Immutable after construction; any number of threads may invoke it at once.
// Streaming is not offered: stream() always fails, without any request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/provider_transport.hpp"

namespace tarnwick::providers::openai {

struct OpenAIResponsesConfig {
  std::string api_key;
  std::string base_url;  // with the version path; "/responses" is appended as is
  std::string model;
  std::optional<std::string> organization;          // sent as "OpenAI-Organization" when set
  std::optional<std::string> instructions;          // sent with every request when set
  std::optional<std::string> previous_response_id;  // sent with every request when set
  std::chrono::milliseconds timeout{120'000};
  std::shared_ptr<const common::OnRequestHook> on_request;  // none when null
};

class OpenAIResponses final : public core::ChatModel {
 public:
  // Builds the HTTP client; makes no request. Throws core::Error
  // "http build: {}" when the client cannot be built.
  explicit OpenAIResponses(OpenAIResponsesConfig config);

  std::string_view name() const override { return config_.model; }
  // The endpoint and the body of an empty conversation with no options.
  std::string cache_identity() const override;
  const OpenAIResponsesConfig& config() const { return config_; }

  // The input item of one message. Cannot fail.
  static core::Json build_input(const core::Message& message);
  // The request body. Cannot fail.
  core::Json build_request(std::span<const core::Message> messages, const core::ChatOptions& options) const;
  // The ChatResponse of a reply; throws core::Error "responses: missing output".
  static core::ChatResponse parse_reply(const core::Json& reply, std::string_view model);

 private:
  core::ChatResponse do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) override;
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) override;

  OpenAIResponsesConfig config_;
  common::ProviderTransport transport_;
};

}  // namespace tarnwick::providers::openai
