/*
 * Builds a native chat model that runs a middleware chain around another one, and describes it to
 * Python. Construction extracts the inner model, wraps it with the chain and records the Python
 * object it came from. Calls then arrive either through ainvoke or through another class that
 * extracts the native model.
 */
#include "providers/middleware_chat.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "providers/chat_frame.hpp"
#include "providers/extract.hpp"

namespace tarnwick::py::providers {

namespace {

constexpr const char kMiddlewareModule[] = "tarnwick.middleware";

constexpr std::string_view kMiddlewareChatDoc =
    "Wraps any tarnwick chat model with a middleware chain. It has no method\n"
    "that calls the model (no `invoke`, no `stream`): pass it wherever a chat\n"
    "model is taken (the decorator classes such as `FallbackChat`,\n"
    "`with_structured_output`, `fix_with_llm`), and every call made through it\n"
    "runs the chain around the inner model.";

}  // namespace

MiddlewareChat MiddlewareChat::create(const Object& model, const MiddlewareChain& chain) {
  ExtractedChatModel extracted = extract_chat_model_with_source(model.get());
  SourceObjects sources;
  // The model is copied here because the next line moves it into the native chat; swapping the two
  // would register a null model.
  sources.add(std::move(extracted.source), extracted.model);
  auto chat = std::make_shared<::tarnwick::middleware::MiddlewareChat>(std::move(extracted.model), chain.chain());
  // Needs the finished native chat, and has to come before both locals are moved into the result.
  sources.bind(chat);
  return MiddlewareChat(std::move(chat), std::move(sources));
}

std::vector<std::string> MiddlewareChat::names() const { return {std::string(chat_->name())}; }

Object MiddlewareChat::ainvoke(List messages, std::optional<double> temperature,
                               std::optional<std::uint32_t> max_tokens) const {
  // Passes no exception class, so ainvoke_chat's default applies, where DecoratorChat asks for
  // ValueError.
  return ainvoke_chat(chat_call(chat_, messages, temperature, max_tokens));
}

std::string MiddlewareChat::repr() const { return fmt::format("MiddlewareChat(model={})", chat_->name()); }

const ClassDef& MiddlewareChat::definition() {
  using Bind = py::Bind<MiddlewareChat>;
  // Built on the first call and kept, so each caller gets the same object. The kChatModelRole row
  // is what makes the extractor accept this class.
  static const ClassDef definition = Bind::class_def(kMiddlewareModule, "MiddlewareChat", kMiddlewareChatDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&MiddlewareChat::create>("(model, chain)",
          "(model: ChatModel, chain: MiddlewareChain)"),
      Bind::repr<&MiddlewareChat::repr>(),
      Bind::yields<kChatModelRole, &MiddlewareChat::inner>(),
      Bind::method<&MiddlewareChat::ainvoke>("ainvoke", kChatAinvokeDoc,
          kChatAinvokeTypes),
      Bind::method<&MiddlewareChat::names>("names", "names($self)\n--\n\n",
          "() -> list[str]",
          "A list of one name: the wrapped chat model's."),
  });
  return definition;
}

}  // namespace tarnwick::py::providers
