#include "tarnwick/providers/gemini/chat.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/providers/gemini/chat_stream.hpp"
#include "tarnwick/trace/trace.hpp"
#include "wire.hpp"

namespace tarnwick::providers::gemini {
namespace {

using core::Json;
using common::percent_encode;

std::string secret_of(const GeminiAuth& auth) {
  if (const auto* key = std::get_if<GeminiAuth::ApiKey>(&auth.value)) return key->api_key;
  return std::get<GeminiAuth::Vertex>(auth.value).access_token;
}

class GeminiWire final : public common::ChatWire {
 public:
  explicit GeminiWire(const GeminiChat& chat) : chat_(chat) {}

  const std::shared_ptr<const common::OnRequestHook>& on_request() const override { return chat_.config().on_request; }
  Json build_body(std::span<const core::Message> messages, const core::ChatOptions& options, bool) const override {
    return chat_.build_request(messages, options);
  }
  std::string endpoint(bool stream) const override {
    return chat_.url(stream ? "streamGenerateContent" : "generateContent", stream);
  }
  std::vector<http::Header> request_headers(std::string_view, bool) const override {
    if (const auto* vertex = std::get_if<GeminiAuth::Vertex>(&chat_.config().auth.value)) {
      return {common::bearer_authorization(vertex->access_token)};
    }
    return {};
  }
  void trace_call(bool stream) const override {
    if (!stream) TARNWICK_DEBUG("tarnwick_providers_gemini", "gemini invoke", {"model", chat_.config().model});
  }
  core::ChatResponse parse_reply_json(const Json& reply) const override {
    return GeminiChat::parse_reply(reply, chat_.config().model);
  }
  std::unique_ptr<core::ChatEventStream> stream_over(http::ReplyStream reply,
                                                     const common::ProviderTransport& transport) const override {
    return common::decoded_stream(std::move(reply), std::make_unique<GeminiStreamDecoder>(chat_.config().model),
                                  transport);
  }

 private:
  const GeminiChat& chat_;
};

}  // namespace

GeminiChat::GeminiChat(GeminiChatConfig config)
    : JsonChatModel(config.timeout, {secret_of(config.auth)}, std::make_unique<GeminiWire>(*this)),
      config_(std::move(config)) {}

std::string GeminiChat::url(std::string_view method, bool stream) const {
  std::string url(common::without_trailing_slashes(config_.base_url));
  const auto* key = std::get_if<GeminiAuth::ApiKey>(&config_.auth.value);
  if (key != nullptr) {
    url += "/v1beta/models/";
  } else {
    const auto& vertex = std::get<GeminiAuth::Vertex>(config_.auth.value);
    url += "/v1/projects/" + percent_encode(vertex.project) + "/locations/" + percent_encode(vertex.location) +
           "/publishers/google/models/";
  }
  url += percent_encode(config_.model);
  url += ':';
  url += method;
  if (stream) url += "?alt=sse";
  if (key != nullptr) url += (stream ? "&key=" : "?key=") + percent_encode(key->api_key);
  return url;
}

}  // namespace tarnwick::providers::gemini
