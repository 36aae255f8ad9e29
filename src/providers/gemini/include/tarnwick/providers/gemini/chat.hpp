// GeminiChat: the chat model over the Gemini content-generation API, in its
// API-key form (the public API, the key in the query string) and its Vertex
// form (a cloud project and region, a caller-supplied OAuth2 access token).
//
// A GeminiChat is immutable after construction and shared by reference: any
// number of threads may invoke and stream it at once. invoke POSTs to
// "...models/{model}:generateContent", stream to
// "...models/{model}:streamGenerateContent?alt=sse", after calling the request
// hook with the model and the body. Values placed into the URL are
// percent-encoded, so that none can change the request's target. The API key
// (or the Vertex token) never appears in an error text. Failures are
// otherwise core::Error values as the provider transport maps them
// (providers/common/json_chat.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/json_chat.hpp"

namespace tarnwick::providers::gemini {

// How requests are addressed and authenticated.
struct GeminiAuth {
  // The public API: the key travels as the query parameter "key".
  struct ApiKey {
    std::string api_key;
    bool operator==(const ApiKey&) const = default;
  };
  // Vertex: project and location in the path, the token as a bearer header,
  // used unchanged and never refreshed.
  struct Vertex {
    std::string project;
    std::string location;
    std::string access_token;
    bool operator==(const Vertex&) const = default;
  };

  std::variant<ApiKey, Vertex> value;

  static GeminiAuth api_key(std::string key) { return {ApiKey{std::move(key)}}; }
  static GeminiAuth vertex(std::string project, std::string location, std::string access_token) {
    return {Vertex{std::move(project), std::move(location), std::move(access_token)}};
  }
};

struct GeminiChatConfig {
  GeminiAuth auth;
  std::string model;  // placed in the URL path; also the name and every response's model
  // Scheme and host ("https://generativelanguage.googleapis.com"); trailing
  // slashes are ignored.
  std::string base_url;
  std::chrono::milliseconds timeout{120'000};  // total time of one exchange, streams included
  std::shared_ptr<const common::OnRequestHook> on_request;  // none when null
};

class GeminiChat final : public common::JsonChatModel {
 public:
  // Builds the HTTP client; makes no request. Throws core::Error
  // "http build: {}" when the client cannot be built.
  explicit GeminiChat(GeminiChatConfig config);

  std::string_view name() const override { return config_.model; }
  const GeminiChatConfig& config() const { return config_; }

  // The request body, the same for invoke and stream. Cannot fail.
  core::Json build_request(std::span<const core::Message> messages, const core::ChatOptions& options) const;

  // The request URL of `method` ("generateContent", or
  // "streamGenerateContent" when `stream`, which also asks for "alt=sse").
  std::string url(std::string_view method, bool stream) const;

  // The ChatResponse of a whole reply, reported with `model`. Throws
  // core::Error "gemini: no candidates".
  static core::ChatResponse parse_reply(const core::Json& reply, std::string_view model);

 private:
  GeminiChatConfig config_;
};

}  // namespace tarnwick::providers::gemini
