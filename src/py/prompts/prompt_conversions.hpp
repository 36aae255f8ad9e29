// What the prompt classes of `tarnwick.prompts` share: reading roles and
// variables from Python, and the message dicts they hand back.
//
// REQUIRES: the interpreter lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/object.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::py::prompts {

std::string ascii_lower(std::string_view text);

// "system", "user" or "human", "assistant" or "ai", "tool", in any ASCII
// case; anything else raises ValueError.
core::Role parse_prompt_role(std::string_view text);

// The variables of a format call; none is an empty object.
core::Json vars_to_json(const std::optional<Dict>& vars);

// The messages as a list of {"role", "content"} dicts.
Object messages_to_list(const std::vector<core::Message>& messages);
Object messages_to_list(const std::vector<const core::Message*>& messages);

}  // namespace tarnwick::py::prompts
