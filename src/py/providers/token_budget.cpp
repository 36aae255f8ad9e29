/*
 * Makes the token-budget decorator usable from Python. `create` takes a chat object apart into its
 * native model and the source objects behind it, wraps the model in a shared native budget model
 * and hands both to the inherited constructor. `definition` then describes the class to the
 * binding layer, with `invoke` and `ainvoke` taken from DecoratorChat. Counting, trimming and
 * refusing are left to the native model, so nothing here looks at a message.
 */
#include "providers/token_budget.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

#include "binding/bind.hpp"
#include "providers/chat_frame.hpp"
#include "providers/extract.hpp"
#include "tarnwick/resilience/token_budget.hpp"

namespace tarnwick::py::providers {

namespace {

constexpr std::string_view kTokenBudgetChatDoc =
    "Token budget on the prompt of any chat model. Before every call the\n"
    "whole message list is counted with the wrapped model's tokenizer\n"
    "(about 4 bytes per token for models without one).\n"
    "\n"
    "Two modes:\n"
    "  - strict (default, `auto_trim=False`): a list over `max_tokens` raises\n"
    "    `ValueError` and the wrapped model is not called.\n"
    "  - auto-trim (`auto_trim=True`): the oldest non-system messages are\n"
    "    dropped until the rest fits. System messages and the last message\n"
    "    are always kept, so a call can still go out over the budget.\n"
    "\n"
    "The `max_tokens` of `invoke` is the usual per-call output limit, unrelated\n"
    "to the budget.\n"
    "\n"
    "```python\n"
    "from tarnwick.providers import OpenAIChat, TokenBudgetChat\n"
    "raw = OpenAIChat(api_key=..., model=\"gpt-4o-mini\")\n"
    "chat = TokenBudgetChat(raw, max_tokens=8000, auto_trim=True)\n"
    "resp = chat.invoke(history)\n"
    "```";

}  // namespace

TokenBudgetChat TokenBudgetChat::create(const Object& model, std::uint64_t max_tokens, bool auto_trim) {
  WrappedModel wrapped = wrapped_model(model.get());
  // The two moves empty different members of `wrapped`, so the unspecified order in which C++
  // evaluates the arguments does not matter.
  return TokenBudgetChat(std::make_shared<resilience::TokenBudgetChatModel>(
                             std::move(wrapped.model), static_cast<std::size_t>(max_tokens), auto_trim),
                         std::move(wrapped.sources));
}

const ClassDef& TokenBudgetChat::definition() {
  using Bind = py::Bind<TokenBudgetChat>;
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  // `create` has no default arguments: the False for `auto_trim` stands only in the signature
  // text, whose names must keep the parameter order of `create`.
  static const ClassDef definition = Bind::class_def(kModule, "TokenBudgetChat", kTokenBudgetChatDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&TokenBudgetChat::create>("(model, max_tokens, auto_trim=False)",
          "(model: ChatModel, max_tokens: int, auto_trim: bool)"),
      Bind::repr<&TokenBudgetChat::repr>(),
      Bind::yields<kChatModelRole, &TokenBudgetChat::inner>(),
      Bind::method<&DecoratorChat::ainvoke>("ainvoke", kChatAinvokeDoc,
          kChatAinvokeTypes),
      Bind::method<&DecoratorChat::invoke>("invoke", kChatInvokeSignature.text,
          kChatInvokeTypes,
          "Counts the messages' tokens and sends them to the wrapped model when they fit the budget; with "
          "`auto_trim` the oldest messages other than system ones and the last are dropped first. Returns the "
          "wrapped model's reply dict; raises ValueError for messages over the budget without `auto_trim` (the "
          "model is not called) and with the wrapped model's error."),
  });
  return definition;
}

}  // namespace tarnwick::py::providers
