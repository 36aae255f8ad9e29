#include "tarnwick/providers/anthropic/chat.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/providers/anthropic/chat_stream.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::providers::anthropic {
namespace {

using core::Json;

class AnthropicWire final : public common::ChatWire {
 public:
  explicit AnthropicWire(const AnthropicChat& chat) : chat_(chat) {}

  const std::shared_ptr<const common::OnRequestHook>& on_request() const override { return chat_.config().on_request; }
  Json build_body(std::span<const core::Message> messages, const core::ChatOptions& options,
                  bool stream) const override {
    return chat_.build_request(messages, options, stream);
  }
  std::string endpoint(bool) const override { return chat_.config().base_url + "/messages"; }
  std::vector<http::Header> request_headers(std::string_view, bool) const override {
    return {{"x-api-key", chat_.config().api_key, true}, {"anthropic-version", chat_.config().anthropic_version, false}};
  }
  void trace_call(bool stream) const override {
    if (!stream) TARNWICK_DEBUG("tarnwick_providers_anthropic", "anthropic invoke", {"model", chat_.config().model});
  }
  core::ChatResponse parse_reply_json(const Json& reply) const override {
    return AnthropicChat::parse_reply(reply, chat_.config().model);
  }
  std::unique_ptr<core::ChatEventStream> stream_over(http::ReplyStream reply,
                                                     const common::ProviderTransport& transport) const override {
    return common::decoded_stream(std::move(reply), std::make_unique<AnthropicStreamDecoder>(chat_.config().model),
                                  transport);
  }

 private:
  const AnthropicChat& chat_;
};

}  // namespace

AnthropicChat::AnthropicChat(AnthropicChatConfig config)
    : JsonChatModel(config.timeout, {config.api_key}, std::make_unique<AnthropicWire>(*this)),
      config_(std::move(config)) {}

}  // namespace tarnwick::providers::anthropic
