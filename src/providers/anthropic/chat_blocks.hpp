// The content blocks of a Messages request, shared by the request's
// building (chat_request.cpp) and compiled apart (chat_blocks.cpp).
#pragma once

#include <string>

#include "tarnwick/core/json.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::providers::anthropic::detail {

core::Json text_block(std::string text);
core::Json image_block(const core::ImageSource& source);
core::Json content_of(const core::Message& message);
void mark_for_cache(core::Json& block);

}  // namespace tarnwick::providers::anthropic::detail
