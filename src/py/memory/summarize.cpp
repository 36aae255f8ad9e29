// summarize_conversation: the module function over the summariser that the
// summary buffer memory compacts with.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "bridge.hpp"
#include "memory/memory.hpp"
#include "providers/extract.hpp"
#include "providers/messages.hpp"
#include "tarnwick/memory/summarize_conversation.hpp"

namespace tarnwick::py::memory {

namespace {

// `messages` and `prior_summary` are checked by their conversions before the
// model is looked at, the dicts after it.
std::string summarize(Object model, List messages, std::optional<std::string> prior_summary) {
  std::shared_ptr<core::ChatModel> chat_model = providers::extract_chat_model(model.get());
  std::vector<core::Message> converted = providers::messages_from_py(messages.get());
  return block_on([&] {
    std::optional<std::string_view> prior;
    if (prior_summary) prior = *prior_summary;
    return tarnwick::memory::summarize_conversation(*chat_model, converted, prior);
  });
}

}  // namespace

constexpr FunctionEntry kSummarizeConversation = function<&summarize>(
    "summarize_conversation",
    "summarize_conversation(model, messages, prior_summary=None)\n--\n\n"
    "Distill a list of messages into a brief running summary via `model`.\n"
    "`prior_summary` is optional: pass the previous summary to iterate, and the\n"
    "model extends it with the new turns.",
    "(model: ChatModel, messages: _Messages, prior_summary: str | None) -> str");

}  // namespace tarnwick::py::memory
