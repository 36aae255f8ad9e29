// The Python dict forms of conversations and replies, shared by every binding
// that takes or returns messages (the chat classes, agents, memories).
//
// A message dict is {"role": "system" | "user" | "assistant" | "tool",
// "content": str | [part, ...], "cache": bool (optional)}, a part being
// {"type": "text", "text": str}, {"type": "image", "image": {"media_type",
// "data"}} or {"type": "image_url", "image_url": {"url"}}. Other keys are
// ignored: the dict form carries no tool calls, call ids or names.
//
// REQUIRES: the interpreter lock for everything here.
#pragma once

#include <Python.h>

#include <span>
#include <string>
#include <vector>

#include "binding/object.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::py::providers {

// The messages of a list (or list subclass) of message dicts, in order. The
// first malformed element ends the conversion with its exception (ValueError
// with a fixed text, or the str conversion's TypeError for a value that must
// be a str), and nothing is returned. Elements are read up to the list's
// length at the start, or its current length if it shrinks meanwhile.
std::vector<core::Message> messages_from_py(PyObject* list);

// The role a dict names: "system", "user", "assistant" or "tool", exactly;
// anything else raises ValueError "bad role: {name}".
core::Role parse_role(const std::string& name);

// A new list of dicts {"role", "content" (the text parts joined), "cache":
// True when marked, "tool_call_id" when present}.
Object message_to_py(std::span<const core::Message> messages);

// The reply dict of every invoke: {"text", "finish_reason" (lower-cased:
// "stop", "length", "toolcalls", "contentfilter", "other"), "usage":
// {"prompt", "completion", "total", "cache_creation", "cache_read"},
// "model"}. The reply's tool calls are not part of it.
Object chat_response_to_py(const core::ChatResponse& response);

// The lower-cased name of a finish reason, as the dicts show it.
const char* finish_reason_text(core::FinishReason reason) noexcept;

}  // namespace tarnwick::py::providers
