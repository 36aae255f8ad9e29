/*
 * Builds the Python-facing chat object for the OpenAI Responses endpoint and describes it to the
 * binding layer. create() turns the constructor arguments into a native config, has
 * build_provider() make the native model from it, and stores model name, model and request hook in
 * the object. Calls then run through methods inherited from ChatFamily; definition() binds the
 * plain invoke pair and leaves out the streaming and wrapping methods. The instructions and the
 * previous response id go into the config, so changing either takes a new object.
 */
#include "providers/openai_responses.hpp"

#include <fmt/format.h>

#include <utility>

#include "binding/bind.hpp"
#include "providers/extract.hpp"
#include "providers/openai_chat.hpp"
#include "providers/provider_settings.hpp"
#include "providers/request_hook.hpp"
#include "tarnwick/providers/openai/responses.hpp"

namespace tarnwick::py::providers {

namespace openai = ::tarnwick::providers::openai;

OpenAIResponses OpenAIResponses::create(std::string api_key, std::string model, std::optional<std::string> base_url,
                                        std::uint64_t timeout_s, std::optional<std::string> instructions,
                                        std::optional<std::string> previous_response_id,
                                        std::optional<Object> on_request) {
  openai::OpenAIResponsesConfig config;
  config.api_key = std::move(api_key);
  // The test is for presence: None selects the constant shared with the chat-completions class,
  // while a given string replaces it whole, version path included.
  config.base_url = base_url ? std::move(*base_url) : std::string(kOpenAIBaseUrl);
  // Copied, not moved: the name is used again in the return statement, and a move here would leave
  // the object, and so repr(), with an unspecified string.
  config.model = model;
  config.instructions = std::move(instructions);
  config.previous_response_id = std::move(previous_response_id);
  config.timeout = timeout_from_seconds(timeout_s);
  // native() must be called while `hook` still holds its contents, because the hook itself is
  // moved into the returned object at the end.
  RequestHook hook = RequestHook::from(on_request);
  config.on_request = hook.native();
  return OpenAIResponses(std::move(model), build_provider<openai::OpenAIResponses>(std::move(config)),
                         std::move(hook));
}

std::string OpenAIResponses::repr() const { return fmt::format("OpenAIResponses(model='{}')", model_name()); }

const ClassDef& OpenAIResponses::definition() {
  using Bind = py::Bind<OpenAIResponses>;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. create() declares no C++ default arguments; the defaults a Python caller reads, such as
  // timeout_s=120, are written in the signature text below, which must list the parameters in
  // create()'s order.
  static const ClassDef definition = Bind::class_def(
      "tarnwick.providers", "OpenAIResponses",
      "OpenAI Responses API (`/v1/responses`). It offers `invoke()` only: no\n"
      "`stream`, no `with_*` methods and no `instrument` (wrap it in a decorator\n"
      "class such as `FallbackChat` instead). Pass it wherever a chat model is\n"
      "expected.\n"
      "\n"
      "The Responses API keeps conversation state on the server. Chain a call onto\n"
      "an earlier response with `previous_response_id` (fixed per object: build a\n"
      "new object with the newer id to advance the chain), and set a top-level\n"
      "system prompt with `instructions`.\n"
      "\n"
      "Streaming is not supported yet: use `invoke()`.\n"
      "\n"
      "```python\n"
      "from tarnwick.providers import OpenAIResponses\n"
      "chat = OpenAIResponses(api_key=\"sk-...\", model=\"gpt-4o\",\n"
      "                       instructions=\"Answer in one sentence.\")\n"
      "resp = chat.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
      "print(resp[\"text\"])\n"
      "```",
      {
          Bind::pickles_as_made(true),
          Bind::constructor<&OpenAIResponses::create>(
              "(api_key, model, base_url=None, timeout_s=120, instructions=None, previous_response_id=None, "
              "on_request=None)",
              "(api_key: str, model: str, base_url: str | None, timeout_s: int, instructions: str | None, "
              "previous_response_id: str | None, on_request: Callable[[str, dict[str, Any]], object] | None)"),
          Bind::repr<&OpenAIResponses::repr>(),
          Bind::yields<kChatModelRole, &OpenAIResponses::inner>(),
          Bind::method<&ChatFamily::ainvoke_plain>("ainvoke", kChatAinvokeDoc,
              kChatAinvokeTypes),
          Bind::method<&ChatFamily::invoke_plain>("invoke", kChatInvokeSignature.text,
              kChatInvokeTypes,
              "Sends the messages to the Responses API, with the object's `instructions` and "
              "`previous_response_id` when given, and returns the reply as a dict: `text`, `finish_reason`, "
              "`usage` (token counts) and `model`. Raises RuntimeError with the error's text when the call fails, "
              "ValueError or TypeError for a malformed message."),
      });
  return definition;
}

}  // namespace tarnwick::py::providers
