/*
 * Exposes the Bedrock Converse API to Python as a chat class with a small set of methods. The
 * constructor's arguments pass through the configuration helper shared by the Bedrock chat
 * classes, and the provider built from it goes to the ChatFamily constructor with the model id and
 * the request hook. Python then reaches the provider through the family's plain invoke and
 * ainvoke, or by passing the object where a chat model is expected.
 */
#include "providers/bedrock_converse.hpp"

#include <fmt/format.h>

#include <utility>

#include "binding/bind.hpp"
#include "providers/bedrock_config.hpp"
#include "providers/extract.hpp"
#include "providers/provider_settings.hpp"
#include "providers/request_hook.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"

namespace tarnwick::py::providers {

namespace bedrock = ::tarnwick::providers::bedrock;

// A session token or endpoint override of None is passed on as an empty optional; no default
// endpoint is filled in here.
BedrockConverseChat BedrockConverseChat::create(std::string access_key_id, std::string secret_access_key,
                                                std::string region, std::string model_id,
                                                std::optional<std::string> session_token,
                                                std::optional<std::string> endpoint_override, std::uint64_t timeout_s,
                                                std::uint32_t max_tokens, std::optional<Object> on_request) {
  // Made first because the configuration helper reads the native callback from it.
  RequestHook hook = RequestHook::from(on_request);
  // model_id is the one string passed as a copy, since the wrapper still needs it below. The
  // credentials and the region are moved and must not be read after this call.
  auto config = bedrock_chat_config(std::move(access_key_id), std::move(secret_access_key), std::move(region),
                                    model_id, std::move(session_token), std::move(endpoint_override), timeout_s,
                                    max_tokens, hook);
  // The hook can be moved now: the configuration already has its native callback.
  return BedrockConverseChat(std::move(model_id),
                             build_provider<bedrock::BedrockConverseChat>(std::move(config)), std::move(hook));
}

// Prints the model id alone, so neither the credentials nor the region show up in logs.
std::string BedrockConverseChat::repr() const {
  return fmt::format("BedrockConverseChat(model='{}')", model_name());
}

const ClassDef& BedrockConverseChat::definition() {
  using Bind = py::Bind<BedrockConverseChat>;
  // This list decides what Python can call: the family's other methods stay out of reach unless
  // they are bound here. The plain variants are used, so no response format is offered. The
  // defaults for timeout_s and max_tokens exist only in the signature string, whose order must
  // match create.
  static const ClassDef definition = Bind::class_def(
      "tarnwick.providers", "BedrockConverseChat",
      "AWS Bedrock through the Converse API: one request format for every model\n"
      "family on Bedrock (Anthropic, Meta Llama, Mistral, Amazon Nova, Cohere, ...).\n"
      "Requests are signed with AWS Signature Version 4 from the credentials given.\n"
      "\n"
      "It offers `invoke()` only: no `stream`, no `with_*` methods and no\n"
      "`instrument` (wrap it in a decorator class such as `FallbackChat`\n"
      "instead). Pass it wherever a chat model is expected.\n"
      "\n"
      "```python\n"
      "from tarnwick.providers import BedrockConverseChat\n"
      "chat = BedrockConverseChat(\n"
      "    access_key_id=\"AKIA...\",\n"
      "    secret_access_key=\"...\",\n"
      "    region=\"us-east-1\",\n"
      "    model_id=\"anthropic.claude-3-5-sonnet-20240620-v1:0\",\n"
      ")\n"
      "resp = chat.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
      "```",
      {
          Bind::pickles_as_made(true),
          Bind::constructor<&BedrockConverseChat::create>(
              "(access_key_id, secret_access_key, region, model_id, session_token=None, endpoint_override=None, "
              "timeout_s=120, max_tokens=4096, on_request=None)",
              "(access_key_id: str, secret_access_key: str, region: str, model_id: str, session_token: str | None, "
              "endpoint_override: str | None, timeout_s: int, max_tokens: int, on_request: Callable[[str, "
              "dict[str, Any]], object] | None)"),
          Bind::repr<&BedrockConverseChat::repr>(),
          Bind::yields<kChatModelRole, &BedrockConverseChat::inner>(),
          Bind::method<&ChatFamily::ainvoke_plain>("ainvoke", kChatAinvokeDoc,
              kChatAinvokeTypes),
          Bind::method<&ChatFamily::invoke_plain>(
              "invoke", doc<kChatInvokeSignature,
                            "Sends the messages through the Converse API and returns the reply as a dict:\n"
                            "`text`, `finish_reason`, `usage` (token counts) and `model`. A `max_tokens` given\n"
                            "here replaces the constructor's for this call. Raises RuntimeError with the error's\n"
                            "text when the call fails, ValueError or TypeError for a malformed message.">(),
              kChatInvokeTypes),
      });
  return definition;
}

}  // namespace tarnwick::py::providers
