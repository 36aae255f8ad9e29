// How the model-driven retrievers (HyDE, multi-query, self-query) ask their
// chat model: exactly a system message with the step's instruction and a user
// message, at temperature 0 with a cap on the reply, every other option
// unset, so that the same question always makes the same request.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::retrieval {

// The two messages, each one text part; the system message goes out even
// when its text is empty.
inline std::vector<core::Message> model_step_messages(std::string system_prompt, std::string user_text) {
  std::vector<core::Message> messages;
  messages.reserve(2);
  messages.push_back(core::Message::from_text(core::Role::kSystem, std::move(system_prompt)));
  messages.push_back(core::Message::from_text(core::Role::kUser, std::move(user_text)));
  return messages;
}

inline core::ChatOptions model_step_options(std::uint32_t max_tokens) {
  core::ChatOptions options;
  options.temperature = 0.0f;
  options.max_tokens = max_tokens;
  return options;
}

}  // namespace tarnwick::retrieval
