// CohereChat: the chat model over the Cohere v2 chat API.
//
// A CohereChat is immutable after construction and shared by reference: any
// number of threads may invoke and stream it at once. Every call sends one
// POST to "{base_url}/v2/chat" (trailing slashes of the base ignored) with
// the bearer authorisation and "accept: application/json", after calling the
// request hook with the model and the body. Messages go out as their text
// only: images are never sent, and the response format, seed and tool choice
// of the options are not either. Failures are core::Error values as the
// provider transport maps them (providers/common/json_chat.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/json_chat.hpp"

namespace tarnwick::providers::cohere {

struct CohereChatConfig {
  std::string api_key;  // sent as the bearer token
  std::string model;
  std::string base_url;  // the service root without a version path ("https://api.cohere.com")
  std::chrono::milliseconds timeout{120'000};  // total time of one exchange, streams included
  std::shared_ptr<const common::OnRequestHook> on_request;  // none when null
};

class CohereChat final : public common::JsonChatModel {
 public:
  // Builds the HTTP client; makes no request. Throws core::Error
  // "http build: {}" when the client cannot be built.
  explicit CohereChat(CohereChatConfig config);

  std::string_view name() const override { return config_.model; }
  const CohereChatConfig& config() const { return config_; }

  // The request body for `messages` and `options`, with "stream" set to
  // `stream`. Cannot fail.
  core::Json build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                           bool stream) const;

  // The ChatResponse of a whole reply, reported with `model`. Throws
  // core::Error "cohere: missing `message`".
  static core::ChatResponse parse_reply(const core::Json& reply, std::string_view model);

 private:
  CohereChatConfig config_;
};

}  // namespace tarnwick::providers::cohere
