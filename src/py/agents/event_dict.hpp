// Building the event dicts of the agents' iterators (binding/dict.hpp): keys
// in the order they are put, values converted by the binding layer
// (std::nullopt gives None).
//
//   return EventDict("tool_result").put("iteration", n).put("tool", name).release();
//
// REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include "binding/dict.hpp"
#include "binding/object.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::py::agents {

// A dict whose "type" comes first when given.
class EventDict : public DictBuilder {
 public:
  EventDict() = default;
  explicit EventDict(const char* type) { put("type", type); }
};

// The dict of a chat stream event as the broadcast and multiplex iterators
// give it: {"delta", "text"}, {"tool_call_delta", "index", "id", "name",
// "arguments_delta"} (None when absent), {"done", "text", "finish_reason"
// (lower case), "model"} (no usage); the dict is `dict`, which may already
// hold keys that come first.
Object chat_event_dict(DictBuilder dict, const core::ChatStreamEvent& event);

}  // namespace tarnwick::py::agents
