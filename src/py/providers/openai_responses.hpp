// OpenAIResponses: the chat class over OpenAI's Responses endpoint. It offers
// invoke only (the endpoint's model refuses to stream); its instructions and
// previous response id are fixed at construction and sent with every call.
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

class OpenAIResponses : public ChatFamily {
 public:
  using ChatFamily::ChatFamily;

  static const ClassDef& definition();
  static OpenAIResponses create(std::string api_key, std::string model, std::optional<std::string> base_url,
                                std::uint64_t timeout_s, std::optional<std::string> instructions,
                                std::optional<std::string> previous_response_id, std::optional<Object> on_request);
  std::string repr() const;
};

}  // namespace tarnwick::py::providers
