// OpenAIChat: the chat class over the OpenAI chat-completions protocol, and
// through its base URL over every server that speaks it.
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

// The base URL used when none is given.
inline constexpr const char kOpenAIBaseUrl[] = "https://api.openai.com/v1";

class OpenAIChat : public ChatFamily {
 public:
  using ChatFamily::ChatFamily;

  static const ClassDef& definition();
  static OpenAIChat create(std::string api_key, std::string model, std::optional<std::string> base_url,
                           std::uint64_t timeout_s, std::optional<Object> on_request);
  std::string repr() const;
};

// The builder behind the constructor and the presets of OpenAI-compatible
// services: the provider over `base_url` (the public API when absent), its
// client timing out after `timeout_s` seconds, with the request hook of
// `on_request`. Throws RuntimeError "provider error: http build: {}" when
// the HTTP client cannot be built.
OpenAIChat openai_compatible_config(std::string api_key, std::string model, std::optional<std::string> base_url,
                                    std::uint64_t timeout_s, const std::optional<Object>& on_request);

}  // namespace tarnwick::py::providers
