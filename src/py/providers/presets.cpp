/*
 * Provides Python functions that return an OpenAIChat already aimed at a particular
 * OpenAI-compatible service. The hosted services share one template, preset(), instantiated with
 * the service's base URL; ollama() goes through the same template but supplies the key itself.
 * Both end in openai_compatible_config(), which builds the provider. The FunctionEntry constants
 * at the end tie each function to its Python name, signature text and type text.
 */
#include "providers/presets.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "binding/bind.hpp"
#include "providers/openai_chat.hpp"

namespace tarnwick::py::providers {

namespace {

// The default base URLs: each service's API root with its version path.
constexpr const char kXaiBaseUrl[] = "https://api.x.ai/v1";
constexpr const char kGroqBaseUrl[] = "https://api.groq.com/openai/v1";
constexpr const char kOllamaBaseUrl[] = "http://localhost:11434/v1";
constexpr const char kMistralBaseUrl[] = "https://api.mistral.ai/v1";
constexpr const char kDeepseekBaseUrl[] = "https://api.deepseek.com/v1";
constexpr const char kTogetherBaseUrl[] = "https://api.together.xyz/v1";
// The arrays have static storage duration, which is what allows their addresses to serve as
// template arguments of preset(). A string literal could not be used there directly.
constexpr const char kFireworksBaseUrl[] = "https://api.fireworks.ai/inference/v1";
// A local Ollama server asks for no key; the protocol wants one all the same.
constexpr const char kOllamaPlaceholderKey[] = "ollama";

// The URL is a template argument, not a parameter, so each service gets a function of its own
// whose address can be bound without a closure.
template <const char* kBaseUrl>
OpenAIChat preset(std::string api_key, std::string model, std::optional<std::string> base_url,
                  std::uint64_t timeout_s) {
  // The default has to be filled in here: an absent URL passed on would select the public OpenAI
  // API. For example, preset<kGroqBaseUrl> with no base_url sends the Groq URL, and with one sends
  // the caller's. The final nullopt means no request hook, as the presets take no such argument.
  return openai_compatible_config(std::move(api_key), std::move(model),
                                  base_url ? std::move(base_url) : std::optional<std::string>(kBaseUrl), timeout_s,
                                  std::nullopt);
}

// Takes no key parameter, so it needs a signature of its own and cannot be bound as a bare
// preset() instantiation.
OpenAIChat ollama(std::string model, std::optional<std::string> base_url, std::uint64_t timeout_s) {
  return preset<kOllamaBaseUrl>(kOllamaPlaceholderKey, std::move(model), std::move(base_url), timeout_s);
}

}  // namespace

// The header's `extern const` declaration gives this constant external linkage; without it a
// namespace-scope constexpr would be local to this translation unit. In the text, the "--" line
// separates the signature, which Python shows as the text signature, from the docstring.
constexpr FunctionEntry kXaiChat = function<&preset<kXaiBaseUrl>>(
    "xai_chat",
    "xai_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
    "An OpenAIChat for xAI (Grok) through its OpenAI-compatible endpoint.",
    "(api_key: str, model: str, base_url: str | None, timeout_s: int) -> OpenAIChat");

constexpr FunctionEntry kGroqChat = function<&preset<kGroqBaseUrl>>(
    "groq_chat",
    "groq_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
    "An OpenAIChat for Groq through its OpenAI-compatible endpoint.",
    "(api_key: str, model: str, base_url: str | None, timeout_s: int) -> OpenAIChat");

constexpr FunctionEntry kOllamaChat = function<&ollama>(
    "ollama_chat",
    "ollama_chat(model, base_url=None, timeout_s=120)\n--\n\n"
    "An OpenAIChat for a local Ollama server (http://localhost:11434/v1 unless\n"
    "`base_url` says otherwise). No API key is needed.",
    "(model: str, base_url: str | None, timeout_s: int) -> OpenAIChat");

// The template argument, the Python name and the two texts are independent of one another, so an
// entry copied for a new service needs each of them changed, plus a declaration in the header.
constexpr FunctionEntry kMistralChat = function<&preset<kMistralBaseUrl>>(
    "mistral_chat",
    "mistral_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
    "An OpenAIChat for Mistral AI through its OpenAI-compatible endpoint.",
    "(api_key: str, model: str, base_url: str | None, timeout_s: int) -> OpenAIChat");

constexpr FunctionEntry kDeepseekChat = function<&preset<kDeepseekBaseUrl>>(
    "deepseek_chat",
    "deepseek_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
    "An OpenAIChat for DeepSeek through its OpenAI-compatible endpoint.",
    "(api_key: str, model: str, base_url: str | None, timeout_s: int) -> OpenAIChat");

constexpr FunctionEntry kTogetherChat = function<&preset<kTogetherBaseUrl>>(
    "together_chat",
    "together_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
    "An OpenAIChat for Together AI through its OpenAI-compatible endpoint.",
    "(api_key: str, model: str, base_url: str | None, timeout_s: int) -> OpenAIChat");

constexpr FunctionEntry kFireworksChat = function<&preset<kFireworksBaseUrl>>(
    "fireworks_chat",
    "fireworks_chat(api_key, model, base_url=None, timeout_s=120)\n--\n\n"
    "An OpenAIChat for Fireworks AI through its OpenAI-compatible endpoint.",
    "(api_key: str, model: str, base_url: str | None, timeout_s: int) -> OpenAIChat");

}  // namespace tarnwick::py::providers
