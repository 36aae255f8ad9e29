// The chat models over AWS Bedrock's runtime API: BedrockChat speaks
// InvokeModel with Anthropic message bodies, BedrockConverseChat the
// model-neutral Converse API; both whole and streamed.
//
// Both are built from one BedrockChatConfig, are immutable after construction
// and are shared by reference: any number of threads may invoke and stream one
// object at once. Every call calls the request hook (when configured) with the
// model id and the body, then signs the request with AWS Signature Version 4
// (service "bedrock", the configured region, the current time) and POSTs it to
// "{base}/model/{model id}/{operation}". The model id is percent-encoded as
// one path segment, ":" and "/" included, so it can never change the path.
// Streamed replies arrive in the AWS event-stream encoding and are decoded only
// as the consumer asks for items.
//
// The credentials are used for signing only: no error text, log or trace
// field carries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/aws/sigv4.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/json_chat.hpp"

namespace tarnwick::providers::bedrock {

struct BedrockChatConfig {
  aws::AwsCredentials credentials;
  std::string region;    // the region of the default endpoint and of every signature
  std::string model_id;  // goes into the request paths; the model's name
  // A base URL in place of the regional endpoint (a proxy, a private endpoint,
  // an emulator); trailing slashes are dropped.
  std::optional<std::string> endpoint_override;
  std::chrono::milliseconds timeout{120'000};  // one whole exchange, streamed bodies included
  std::shared_ptr<const common::OnRequestHook> on_request;  // none when null
  std::uint32_t max_tokens = 4096;  // sent when the call's options give no maximum
};

// Where requests go: the base URL the path is appended to, and the host that
// is signed (aws::host_of the base URL: with its port, without any path or
// user information).
struct Endpoint {
  std::string host;
  std::string base_url;
};

// The override (trailing slashes dropped) or "https://bedrock-runtime.{region}.amazonaws.com".
Endpoint resolve_endpoint(const std::optional<std::string>& endpoint_override, std::string_view region);

// The body of a streamed reply, one piece per call; nullopt at its end.
// Throws http::TransportError when the body broke off.
using BodyPieces = std::function<std::optional<std::string>()>;

// The settings both chat models hold, and where their requests go.
class BedrockClient {
 public:
  explicit BedrockClient(BedrockChatConfig config);

  const BedrockChatConfig& config() const { return config_; }
  const Endpoint& endpoint() const { return endpoint_; }

  // The request URL of the path suffix (e.g. "converse").
  std::string url(std::string_view suffix) const;
  // The headers of the POST of `body` to the suffix's path, signed with the
  // current time.
  std::vector<http::Header> signed_headers(std::string_view body, std::string_view suffix) const;

 private:
  BedrockChatConfig config_;
  Endpoint endpoint_;
};

// What tells the two APIs apart in the frame: their path suffixes, their
// trace events, the lead of a failed stream's status, and their body
// builder, reply parser and stream decoder.
struct BedrockOperations {
  std::string_view invoke_suffix;
  std::string_view stream_suffix;
  std::string_view invoke_event;
  std::string_view stream_event;
  std::string_view stream_status_prefix;
  core::Json (*build_request)(std::span<const core::Message>, const core::ChatOptions&, std::uint32_t);
  core::ChatResponse (*parse_reply)(const core::Json&, std::string_view);
  std::unique_ptr<core::ChatEventStream> (*decode_stream)(BodyPieces, std::string);
};

// What both chat models share: the JSON chat frame over signed requests. A
// whole reply's status 429 is the rate-limited error; a stream's is a status
// failure like any other.
class BedrockChatModel : public common::JsonChatModel {
 public:
  std::string_view name() const override { return client_.config().model_id; }
  const BedrockClient& client() const { return client_; }

 protected:
  BedrockChatModel(BedrockChatConfig config, const BedrockOperations& operations);

 private:
  BedrockClient client_;
};

class BedrockChat final : public BedrockChatModel {
 public:
  explicit BedrockChat(BedrockChatConfig config);

  // The InvokeModel body (Anthropic messages) for a conversation. Cannot fail.
  static core::Json build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                                  std::uint32_t default_max_tokens);
  // The ChatResponse of an InvokeModel reply, named `model`. Throws
  // core::Error "bedrock: missing content blocks".
  static core::ChatResponse parse_reply(const core::Json& reply, std::string_view model);
  // The stream of items of an InvokeModel response stream.
  static std::unique_ptr<core::ChatEventStream> decode_stream(BodyPieces body, std::string model_id);

};

class BedrockConverseChat final : public BedrockChatModel {
 public:
  explicit BedrockConverseChat(BedrockChatConfig config);

  // The Converse body for a conversation. Cannot fail.
  static core::Json build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                                  std::uint32_t default_max_tokens);
  // The ChatResponse of a Converse reply, named `model`. Throws core::Error
  // "converse: missing output" or "converse: missing output.message".
  static core::ChatResponse parse_reply(const core::Json& reply, std::string_view model);
  // The stream of items of a ConverseStream reply.
  static std::unique_ptr<core::ChatEventStream> decode_stream(BodyPieces body, std::string model_id);

};

}  // namespace tarnwick::providers::bedrock
