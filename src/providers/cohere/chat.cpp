#include "tarnwick/providers/cohere/chat.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/trace/trace.hpp"
#include "tarnwick/providers/cohere/chat_stream.hpp"
#include "wire.hpp"

namespace tarnwick::providers::cohere {
namespace {

using core::Json;

class CohereWire final : public common::ChatWire {
 public:
  explicit CohereWire(const CohereChat& chat) : chat_(chat) {}

  const std::shared_ptr<const common::OnRequestHook>& on_request() const override { return chat_.config().on_request; }
  Json build_body(std::span<const core::Message> messages, const core::ChatOptions& options,
                  bool stream) const override {
    return chat_.build_request(messages, options, stream);
  }
  std::string endpoint(bool) const override { return cohere::endpoint(chat_.config().base_url, "/v2/chat"); }
  std::vector<http::Header> request_headers(std::string_view, bool) const override {
    return cohere::request_headers(chat_.config().api_key);
  }
  void trace_call(bool stream) const override {
    if (!stream) TARNWICK_DEBUG("tarnwick_providers_cohere", "cohere invoke", {"model", chat_.config().model});
  }
  core::ChatResponse parse_reply_json(const Json& reply) const override {
    return CohereChat::parse_reply(reply, chat_.config().model);
  }
  std::unique_ptr<core::ChatEventStream> stream_over(http::ReplyStream reply,
                                                     const common::ProviderTransport& transport) const override {
    return common::decoded_stream(std::move(reply), std::make_unique<CohereStreamDecoder>(chat_.config().model),
                                  transport);
  }

 private:
  const CohereChat& chat_;
};

}  // namespace

CohereChat::CohereChat(CohereChatConfig config)
    : JsonChatModel(config.timeout, {config.api_key}, std::make_unique<CohereWire>(*this)),
      config_(std::move(config)) {}

}  // namespace tarnwick::providers::cohere
