// AnthropicChat: the chat class over the Anthropic Messages API, with the
// whole frame of the family (invoke with a response format, stream,
// instrument and the "with_" methods).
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

// The base URL used when none is given: the public API with its version path.
inline constexpr const char kAnthropicBaseUrl[] = "https://api.anthropic.com/v1";
inline constexpr const char kAnthropicVersion[] = "2023-06-01";

class AnthropicChat : public ChatFamily {
 public:
  using ChatFamily::ChatFamily;

  static const ClassDef& definition();
  static AnthropicChat create(std::string api_key, std::string model, std::optional<std::string> base_url,
                              std::uint64_t timeout_s, std::uint32_t max_tokens, std::optional<Object> on_request,
                              std::optional<std::uint32_t> thinking_budget);
  std::string repr() const;
};

}  // namespace tarnwick::py::providers
