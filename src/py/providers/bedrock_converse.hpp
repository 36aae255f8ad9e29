// BedrockConverseChat: the chat class over Bedrock's Converse API, the one
// wire format of every Bedrock model family. It offers invoke only; wrappers
// and agents that hold its model can still stream through the provider.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "binding/object.hpp"
#include "providers/chat_frame.hpp"

namespace tarnwick::py {
class ClassDef;
}

namespace tarnwick::py::providers {

class BedrockConverseChat : public ChatFamily {
 public:
  using ChatFamily::ChatFamily;

  static const ClassDef& definition();
  static BedrockConverseChat create(std::string access_key_id, std::string secret_access_key, std::string region,
                                    std::string model_id, std::optional<std::string> session_token,
                                    std::optional<std::string> endpoint_override, std::uint64_t timeout_s,
                                    std::uint32_t max_tokens, std::optional<Object> on_request);
  std::string repr() const;
};

}  // namespace tarnwick::py::providers
