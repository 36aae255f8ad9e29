// Folding conversation turns into a short running summary with a chat model:
// one model call with a fixed note-taking prompt. Shared by the summary
// buffer memory, BufferMemory's summarize-and-compact and the Python function
// of the same name.
//
// Thread-safety: any thread; the model is shared and may serve other calls.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::memory {

// The summary of `messages`, extending `prior_summary` when one is given and
// not empty. With no messages, returns the prior summary (or "") without
// calling the model. Otherwise asks `model` once, with a transcript of one
// line per message ("{role}: {text}"), temperature 0.0 and at most 800
// tokens, and returns the reply's text untrimmed. Throws the model's
// core::Error unchanged, or Other "summarize_conversation: empty summary"
// for a reply without text. Blocks the calling thread while the model works.
std::string summarize_conversation(core::ChatModel& model, std::span<const core::Message> messages,
                                   std::optional<std::string_view> prior_summary);

}  // namespace tarnwick::memory
