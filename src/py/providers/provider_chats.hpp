// CohereChat, GeminiChat and BedrockChat: the other provider classes of the
// chat family. They differ from OpenAIChat only in their constructors, the
// request details of their providers and their reprs (chat_frame.hpp).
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

inline constexpr const char kCohereBaseUrl[] = "https://api.cohere.com";
inline constexpr const char kGeminiBaseUrl[] = "https://generativelanguage.googleapis.com";
// A Vertex base URL is "https://{location}" followed by this.
inline constexpr const char kVertexHostSuffix[] = "-aiplatform.googleapis.com";

class CohereChat : public ChatFamily {
 public:
  using ChatFamily::ChatFamily;
  static const ClassDef& definition();
  static CohereChat create(std::string api_key, std::string model, std::optional<std::string> base_url,
                           std::uint64_t timeout_s, std::optional<Object> on_request);
  std::string repr() const;
};

class GeminiChat : public ChatFamily {
 public:
  using ChatFamily::ChatFamily;
  static const ClassDef& definition();
  static GeminiChat create(std::string api_key, std::string model, std::optional<std::string> base_url,
                           std::uint64_t timeout_s, std::optional<Object> on_request);
  static GeminiChat vertex(std::string project, std::string location, std::string access_token, std::string model,
                           std::optional<std::string> base_url, std::uint64_t timeout_s,
                           std::optional<Object> on_request);
  std::string repr() const;
};

class BedrockChat : public ChatFamily {
 public:
  using ChatFamily::ChatFamily;
  static const ClassDef& definition();
  static BedrockChat create(std::string access_key_id, std::string secret_access_key, std::string region,
                            std::string model_id, std::optional<std::string> session_token, std::uint64_t timeout_s,
                            std::uint32_t max_tokens, std::optional<std::string> endpoint_override,
                            std::optional<Object> on_request);
  std::string repr() const;
};

}  // namespace tarnwick::py::providers
