// Few-shot templates: the prefix, the rendered examples, then the input.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/prompts/prompts.hpp"

namespace tarnwick::prompts {

// Builds the chat in a fixed order: the system prefix as it stands, each example rendered with its
// own values, then the input prompt rendered with vars, which the examples never see. Each
// rendered value must turn into plain messages; a core::Error on the way aborts the whole call, so
// no partial list is returned.
std::vector<core::Message> FewShotChatPromptTemplate::format(const core::Json& vars) const {
  std::vector<core::Message> messages;
  if (system_prefix) messages.push_back(core::Message::from_text(core::Role::kSystem, *system_prefix));
  for (std::size_t index = 0; index < examples.size(); ++index) {
    PromptValue value;
    try {
      value = example_prompt.format(*examples[index]);
    } catch (const core::Error& error) {
      // The index is added because the inner error does not know which example was being rendered.
      throw core::Error::other(fmt::format("few-shot: rendering example {} failed: {}", index, error.what()));
    }
    std::vector<core::Message> rendered;
    try {
      rendered = PromptValue::to_messages(std::move(value));
    } catch (const core::Error& error) {
      throw core::Error::other(fmt::format(
          "few-shot: example {} declared a placeholder slot \u2014 not supported in example_prompt (use plain "
          "templated parts only): {}",
          index, error.what()));
    }
    for (core::Message& message : rendered) messages.push_back(std::move(message));
  }
  // Left outside the try, so a formatting error of the input reaches the caller unchanged.
  PromptValue input = input_prompt.format(vars);
  std::vector<core::Message> rendered;
  try {
    rendered = PromptValue::to_messages(std::move(input));
  } catch (const core::Error& error) {
    throw core::Error::other(fmt::format(
        "few-shot: input_prompt declared a placeholder slot \u2014 not supported (placeholders fall through "
        "unfilled): {}",
        error.what()));
  }
  for (core::Message& message : rendered) messages.push_back(std::move(message));
  return messages;
}

}  // namespace tarnwick::prompts
